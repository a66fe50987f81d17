// The stored-credentials half of AuthManager. The files hold refresh and
// identity tokens, so they are only ever readable by the user: each is
// written as a 0600 temporary file in a 0700 folder and renamed into place
// (a link at the target is replaced, never written through), and the older
// copy in the documents folder is moved here and removed.
#include "services/AuthManager.h"

#include "platform/JsonWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace
{
const char* const credentialKeys[] = { "userId", "email", "displayName", "refreshToken", "idToken", "tokenExpiresAt" };

bool isRegularFile(const juce::File& file)
{
    struct stat info {};
    return ::lstat(file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG(info.st_mode);
}

bool pathExists(const juce::File& file)
{
    struct stat info {};
    return ::lstat(file.getFullPathName().toRawUTF8(), &info) == 0;
}

// Removes a file or a link itself (never what a link points to).
bool removeEntry(const juce::File& file)
{
    return ::unlink(file.getFullPathName().toRawUTF8()) == 0 || errno == ENOENT;
}

// Reads a regular file without following a link.
std::optional<juce::String> readPrivateText(const juce::File& file)
{
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ! S_ISREG(info.st_mode) || info.st_size > 16 * 1024 * 1024)
    {
        ::close(fd);
        return std::nullopt;
    }
    juce::MemoryOutputStream bytes;
    char buffer[8192];
    for (;;)
    {
        const auto n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.write(buffer, (size_t) n);
    }
    ::close(fd);
    return juce::String::fromUTF8((const char*) bytes.getData(), (int) bytes.getDataSize());
}

// The folder made (or tightened) to 0700: credentials never sit in a folder
// others can list.
bool preparePrivateFolder(const juce::File& folder)
{
    if (! folder.isDirectory() && ! folder.createDirectory())
        return false;
    return ::chmod(folder.getFullPathName().toRawUTF8(), 0700) == 0;
}

// CR LF line ends, as the framework's text replacement writes them.
juce::String withCrLf(const juce::String& text)
{
    return text.replace("\r\n", "\n").replace("\n", "\r\n");
}

// Writes beside the target under a private name with mode 0600, syncs and
// renames over the target. False leaves the target as it was.
bool replacePrivateFile(const juce::File& target, const juce::String& text)
{
    if (! preparePrivateFolder(target.getParentDirectory()))
        return false;

    const auto temporary = target.getSiblingFile(target.getFileName() + ".tmp-"
                                                 + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()));
    const auto temporaryPath = temporary.getFullPathName();
    const int fd = ::open(temporaryPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;

    bool ok = ::fchmod(fd, 0600) == 0;
    const auto* bytes = text.toRawUTF8();
    size_t remaining = std::strlen(bytes);
    while (ok && remaining > 0)
    {
        const auto n = ::write(fd, bytes, remaining);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
        {
            bytes += n;
            remaining -= (size_t) n;
        }
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporaryPath.toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
    if (! ok)
        ::unlink(temporaryPath.toRawUTF8());
    return ok;
}

juce::var signedInObject(const juce::var& stored)
{
    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty("authenticated", true);
    for (auto* key : credentialKeys)
        result->setProperty(key, stored.hasProperty(key) ? stored[key] : juce::var(juce::String(key) == "tokenExpiresAt" ? juce::var(0) : juce::var("")));
    if (stored.hasProperty("canChangePassword"))
        result->setProperty("canChangePassword", stored["canChangePassword"]);
    return juce::var(result.release());
}

juce::var successResult(bool success)
{
    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty("success", success);
    return juce::var(result.release());
}
} // namespace

juce::var AuthManager::saveAuth(const juce::var& params)
{
    // A new sign-in ends any remembered sign-out, whatever the write does.
    if (pathExists(signOut))
        removeEntry(signOut);

    auto stored = std::make_unique<juce::DynamicObject>();
    for (auto* key : credentialKeys)
        stored->setProperty(key, params.hasProperty(key) ? params[key]
                                                         : (juce::String(key) == "tokenExpiresAt" ? juce::var(0) : juce::var("")));
    if (params.hasProperty("canChangePassword"))
        stored->setProperty("canChangePassword", params["canChangePassword"]);

    const auto text = tarnvelle::JsonWriter::toMultiLine(juce::var(stored.release()));
    return successResult(replacePrivateFile(credentials, text));
}

juce::var AuthManager::getStoredAuth() const
{
    const bool fromLegacy = ! pathExists(credentials) && isRegularFile(legacyCredentials);
    const auto source = fromLegacy ? legacyCredentials : credentials;

    if (const auto text = readPrivateText(source))
    {
        const auto parsed = juce::JSON::parse(*text);
        // An object, not an array (which the framework's object test lets through).
        if (parsed.getDynamicObject() != nullptr)
        {
            // The documents copy moves here; it is removed only once the new
            // copy reads back the same.
            if (fromLegacy)
            {
                const auto migrated = withCrLf(*text);
                if (replacePrivateFile(credentials, migrated) && readPrivateText(credentials) == migrated)
                    removeEntry(legacyCredentials);
            }
            return signedInObject(parsed);
        }
    }

    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty("authenticated", false);
    if (const auto text = readPrivateText(signOut))
        if (const auto reason = juce::JSON::parse(*text); reason.getDynamicObject() != nullptr)
            result->setProperty("lastSignOutReason", reason);
    return juce::var(result.release());
}

juce::var AuthManager::clearAuth(const juce::var& params)
{
    bool ok = true;
    if (pathExists(credentials))
        ok = removeEntry(credentials);
    if (pathExists(legacyCredentials) && ! removeEntry(legacyCredentials))
        ok = false;

    const auto reasonValue = params["reason"];
    const auto reason = reasonValue.isVoid() || reasonValue.isObject() || reasonValue.isArray() ? juce::String() : reasonValue.toString();
    if (reason.isNotEmpty())
    {
        auto record = std::make_unique<juce::DynamicObject>();
        record->setProperty("code", reason);
        record->setProperty("email", params.hasProperty("email") ? params["email"] : juce::var(""));
        record->setProperty("at", juce::Time::currentTimeMillis());
        const bool written = replacePrivateFile(signOut, tarnvelle::JsonWriter::toMultiLine(juce::var(record.release())));
        return successResult(written && ok);
    }

    if (pathExists(signOut))
        return successResult(removeEntry(signOut) && ok);
    return successResult(ok);
}
