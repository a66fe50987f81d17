#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>

namespace tarnvelle
{
// The per-installation id sent with each feed request: computed once per
// process from ".install-id" in the configuration app folder.
juce::String installId();

namespace update_feed
{
inline constexpr const char* applicationVersion = "1.1.3";
inline constexpr const char* architecture = "x86_64";
inline constexpr const char* userAgent = "Tarnvelle-Pro/1.1.3";

// 36 characters: lower-case hexadecimal with dashes at 8, 13, 18 and 23.
bool isValidInstallId(const juce::String& text);
// Reads the id from the file, or makes a new one and writes it (id + CR LF);
// a write that fails still answers the new id.
juce::String loadOrCreateInstallId(const juce::File& file);

// The feed base fixed at build ("https://.../pro/linux"); tests replace it.
juce::String feedBase();
void setFeedBaseForTesting(const juce::String& base);

// base + "/<arch>/latest.json?v=..&os=linux&arch=..&iid=..", empty for an
// architecture without a feed.
juce::String feedUrl(const juce::String& base, const juce::String& arch, const juce::String& installId);

// Numeric comparison of dotted versions, group by group (a missing group is
// 0, a group's value stops growing past 999,999,999): <0, 0 or >0.
int compareVersions(const juce::String& a, const juce::String& b);

struct LinuxLatest
{
    bool valid = false;
    juce::String version;
    juce::String notesMarkdown;
    juce::String zsyncUrl;
    juce::String error;
};

// The strict reading of "latest.json".
LinuxLatest parseLinuxLatest(std::string_view text);

namespace detail
{
// A cursor over the response bytes: only what "latest.json" needs, and
// nothing that recursion or a broken escape could run away with.
class JsonReader
{
public:
    explicit JsonReader(std::string_view text) : bytes(text) {}

    void skipSpace();
    bool readString(std::string& out);
    bool skipValue(int depth);

    bool atEnd() const { return position >= bytes.size(); }
    bool take(char c);
    char peek() const { return atEnd() ? '\0' : bytes[position]; }

private:
    bool readHex4(unsigned& value);
    bool skipNumber();
    bool skipLiteral(std::string_view word);

    std::string_view bytes;
    size_t position = 0;
};
} // namespace detail
} // namespace update_feed
} // namespace tarnvelle
