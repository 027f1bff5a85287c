#pragma once
// TLS settings shared by the DXtrade connector's HTTP client and push
// channel: extra trusted roots (tls_ca_file) added next to the system's
// public roots, TLS 1.2 as the lowest version spoken, the texts a trader sees
// when a secure connection cannot be made, and the debug trace of each
// connection's version and cipher.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_st;

namespace velmora::dxtrade {

// Certificates read from a PEM file, kept parsed for the life of a session.
class ExtraRoots {
public:
    ~ExtraRoots();
    ExtraRoots(const ExtraRoots&) = delete;
    ExtraRoots& operator=(const ExtraRoots&) = delete;

    // Reads every certificate of a PEM file; a file without one is an error.
    static Result<std::shared_ptr<const ExtraRoots>> load(const std::filesystem::path& path);

    // Adds the certificates to a store that already holds the system roots.
    void add_to(x509_store_st* store) const;
    std::size_t size() const;

    struct Certs;

private:
    explicit ExtraRoots(std::unique_ptr<Certs> certs);
    std::unique_ptr<Certs> certs_;
};

struct TlsSettings {
    // Trusted in addition to the system roots; none by default.
    std::shared_ptr<const ExtraRoots> extra_roots;
};

// The settings every client context gets: TLS 1.2 or newer, extra roots,
// and (debug mode only) the version/cipher trace once per connection.
void prepare_client_context(ssl_ctx_st* ctx, const TlsSettings& settings);

// What went wrong while setting up a secure connection.
struct TlsFailure {
    long verify_result = 0;        // X509_V_* from the peer check, 0 when it passed or never ran
    bool name_mismatch = false;    // the certificate does not name the host
    bool old_protocol = false;     // the server offers only TLS 1.1 or older
    bool stalled = false;          // the handshake did not finish in time
    std::chrono::milliseconds limit{0};  // the time limit, for `stalled`
    std::string detail;            // the library's own text, for anything else
};

// The text a trader can act on, starting "TLS: ". Never carries a secret.
std::string tls_failure_text(std::string_view host, const TlsFailure& failure);

// True when the library's error reason says the peer spoke only an old
// protocol version (or refused ours).
bool is_protocol_version_reason(int openssl_reason);

// True for a host that never leaves this computer: localhost, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

// The scheme and host (no brackets, no port) of a URL.
struct UrlHost {
    std::string scheme;  // lower case; empty when the URL names none
    std::string host;
};
std::optional<UrlHost> url_host(std::string_view url);

}  // namespace velmora::dxtrade
