/*
 * Makes a self-signed certificate in memory and serves HTTPS with it on the loopback address. The
 * same certificate text goes into the server's TLS context and, through writeAuthorityFile, into a
 * file that a client can use as its authority. One thread accepts and serves the connections one
 * after another, so a slow handler delays both the next client and the destructor. The handler
 * returns its response as a value, and serve writes it out. The lock guards the recorded targets,
 * which tests read from other threads.
 */
#include "tests/support/LoopbackHttpsServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace tarnvelle::test
{
namespace
{
std::string bioText(BIO* bio)
{
    // The pointer leads into the BIO's own buffer, so the text must be copied before the BIO is
    // freed.
    char* data = nullptr;
    const auto length = BIO_get_mem_data(bio, &data);
    return std::string(data, (size_t) length);
}

void addExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate, because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    if (auto* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value))
    {
        // The certificate takes a copy, so the extension is still ours to free.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
}
} // namespace

TestCertificate TestCertificate::create(const juce::String& commonName)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which the extensions below need.
    X509_set_version(certificate, 2);
    // nextInt answers 0 to 2^30 - 1, so adding 1 keeps the serial number above zero.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), juce::Random::getSystemRandom().nextInt(1 << 30) + 1);
    // Valid from an hour ago until a day from now, so a small clock difference does not make it
    // "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    auto* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*) commonName.toRawUTF8(), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Signed last, since the signature covers the fields and extensions set above; a later change
    // would make it invalid.
    X509_sign(certificate, key, EVP_sha256());

    TestCertificate result;
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    result.certificatePem = bioText(out);
    BIO_free(out);
    out = BIO_new(BIO_s_mem());
    // Written without a cipher, so that the server can read the key back without a passphrase.
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    result.privateKeyPem = bioText(out);
    BIO_free(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return result;
}

void TestCertificate::writeAuthorityFile(const juce::File& file) const
{
    file.replaceWithData(certificatePem.data(), certificatePem.size());
}

LoopbackHttpsServer::LoopbackHttpsServer(const TestCertificate& certificate, Handler h) : handler(std::move(h))
{
    std::signal(SIGPIPE, SIG_IGN);
    auto* ctx = SSL_CTX_new(TLS_server_method());
    BIO* in = BIO_new_mem_buf(certificate.certificatePem.data(), (int) certificate.certificatePem.size());
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    in = BIO_new_mem_buf(certificate.privateKeyPem.data(), (int) certificate.privateKeyPem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    // The context takes its own references to both, which is why they are freed just below.
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        throw std::runtime_error("test certificate not usable");
    X509_free(cert);
    EVP_PKEY_free(key);
    context = ctx;

    // Closed on exec, so that a program started by a test does not inherit the listening socket
    // and keep the port open.
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so bind picks a free one; getsockname then writes it
    // into the same structure.
    if (::bind(listenFd, (sockaddr*) &address, sizeof(address)) != 0 || ::listen(listenFd, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof(address);
    ::getsockname(listenFd, (sockaddr*) &address, &length);
    listenPort = ntohs(address.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer()
{
    stopping = true;
    // Joined before the socket is closed, because the acceptor still polls that descriptor and its
    // number could be reused.
    acceptor.join();
    ::close(listenFd);
    SSL_CTX_free(static_cast<SSL_CTX*>(context));
}

juce::StringArray LoopbackHttpsServer::requestTargets() const
{
    std::lock_guard<std::mutex> guard(lock);
    return targets;
}

void LoopbackHttpsServer::acceptLoop()
{
    while (! stopping)
    {
        pollfd p { listenFd, POLLIN, 0 };
        // The 50 ms limit is what lets an idle acceptor notice that the server is stopping.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A client that stalls must not hold the test for long.
        timeval timeout { 5, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        // Runs on the accepting thread; further clients wait in the listen queue meanwhile.
        serve(fd);
        ::close(fd);
    }
}

void LoopbackHttpsServer::serve(int fd)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1)
    {
        // OpenSSL keeps its error queue per thread, and this thread serves the later connections
        // too, so old errors must not stay in it.
        ERR_clear_error();
        SSL_free(ssl);
        return;
    }

    std::string head;
    char buffer[4096];
    // A read may bring more than the head. Only the text before the blank line is parsed, and the
    // request's body stays empty.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536)
    {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        head.append(buffer, (size_t) n);
    }

    if (head.find("\r\n\r\n") != std::string::npos)
    {
        HttpRequest request;
        const auto text = juce::String::fromUTF8(head.data(), (int) head.find("\r\n\r\n"));
        auto lines = juce::StringArray::fromLines(text);
        auto first = juce::StringArray::fromTokens(lines[0], " ", {});
        request.method = first[0];
        request.path = first[1];
        for (int i = 1; i < lines.size(); ++i)
            if (lines[i].containsChar(':'))
                request.headers.set(lines[i].upToFirstOccurrenceOf(":", false, false).trim(),
                                    lines[i].fromFirstOccurrenceOf(":", false, false).trim());
        ++requests;
        {
            // Held only for the recording, not while the handler runs, so a handler may itself ask
            // for requestTargets.
            std::lock_guard<std::mutex> guard(lock);
            targets.add(request.path);
        }

        const auto response = handler(request);
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Status\r\nContent-Length: "
                          + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
        // These come after the Content-Length and Connection lines already written, so a handler
        // that sets either would send it twice.
        for (const auto& name : response.headers.getAllKeys())
            out += (name + ": " + response.headers[name] + "\r\n").toStdString();
        out += "\r\n";
        out += response.body;
        size_t sent = 0;
        while (sent < out.size())
        {
            // The cap of 1 MiB a call keeps the size within an int. A response of 2.5 MiB takes
            // three calls when each writes all it is given.
            const int n = SSL_write(ssl, out.data() + sent, (int) std::min<size_t>(out.size() - sent, 1 << 20));
            if (n <= 0)
                break;
            sent += (size_t) n;
        }
    }
    // Tells the client that the data ended here on purpose, so it can tell a finished response
    // from a cut connection.
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}
} // namespace tarnvelle::test
