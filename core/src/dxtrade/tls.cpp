/*
 * Reads extra trusted certificates, prepares OpenSSL client contexts, and turns a failed secure
 * connection into one sentence for the user. A PEM file is parsed once, and prepare_client_context
 * adds its certificates to the store of each context it is given. The caller describes a failed
 * handshake in a TlsFailure, from which tls_failure_text picks the text. The two host helpers only
 * look at text: they resolve no name and open no connection.
 */
#include "dxtrade/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdio>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "debug.hpp"

namespace velmora::dxtrade {

// Owns one reference to each certificate and gives it back on destruction. Keep it behind the
// unique_ptr: a copied list would free the same references twice.
struct ExtraRoots::Certs {
    std::vector<X509*> list;
    ~Certs() {
        for (X509* c : list) X509_free(c);
    }
};

ExtraRoots::ExtraRoots(std::unique_ptr<Certs> certs) : certs_(std::move(certs)) {}
ExtraRoots::~ExtraRoots() = default;

Result<std::shared_ptr<const ExtraRoots>> ExtraRoots::load(const std::filesystem::path& path) {
    const std::string shown = path.string();
    std::FILE* f = std::fopen(shown.c_str(), "rb");
    if (!f)
        return std::unexpected(Error::config(fmt::format(
            "tls_ca_file {} cannot be read: {}", shown, std::error_code(errno, std::generic_category()).message())));
    auto certs = std::make_unique<Certs>();
    for (;;) {
        X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
        if (!c) break;
        certs->list.push_back(c);
    }
    std::fclose(f);
    // The end of the file shows as a "no start line" error; nothing to report.
    ERR_clear_error();
    if (certs->list.empty())
        return std::unexpected(
            Error::config(fmt::format("tls_ca_file {} holds no PEM certificate", shown)));
    return std::shared_ptr<const ExtraRoots>(new ExtraRoots(std::move(certs)));
}

// The store takes its own reference to each certificate, so a context stays valid after this
// object is gone.
void ExtraRoots::add_to(X509_STORE* store) const {
    // A certificate already in the store is accepted again without harm.
    for (X509* c : certs_->list) X509_STORE_add_cert(store, c);
    // The OpenSSL error queue belongs to the thread and outlives this call; an entry left in it
    // could be taken for the failure of a later TLS operation.
    ERR_clear_error();
}

std::size_t ExtraRoots::size() const { return certs_->list.size(); }

namespace {

int traced_index() {
    // The slot is reserved once per process, on first use; a new index per call would never find
    // the mark set earlier.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void trace_handshake(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    SSL* s = const_cast<SSL*>(ssl);
    // Once per connection (a TLS 1.3 session ticket may signal again).
    if (SSL_get_ex_data(s, traced_index())) return;
    static int marker = 1;
    SSL_set_ex_data(s, traced_index(), &marker);
    const char* server = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    log_always(fmt::format("[wire/tls] server={} version={} cipher={}", server ? server : "(no name sent)",
                           SSL_get_version(ssl), SSL_get_cipher_name(ssl)));
}

}  // namespace

// Call this before creating a connection from ctx: OpenSSL copies the lowest version into each SSL
// object when it is made, so a later change would not reach it.
void prepare_client_context(SSL_CTX* ctx, const TlsSettings& settings) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (settings.extra_roots) settings.extra_roots->add_to(SSL_CTX_get_cert_store(ctx));
    if (debug_enabled()) SSL_CTX_set_info_callback(ctx, &trace_handshake);
}

bool is_protocol_version_reason(int reason) {
    return reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || reason == SSL_R_UNSUPPORTED_PROTOCOL ||
           reason == SSL_R_NO_PROTOCOLS_AVAILABLE || reason == SSL_R_VERSION_TOO_LOW;
}

namespace {

std::string seconds_text(std::chrono::milliseconds limit) {
    const double s = static_cast<double>(limit.count()) / 1000.0;
    // Gives 30000 ms as "30 seconds", 1500 as "1.5 seconds" and 1000 as "1 second".
    return fmt::format("{:g} second{}", s, s == 1.0 ? "" : "s");
}

}  // namespace

// The first matching cause wins. The flags come before the verify result because a stalled or
// refused handshake may leave that at 0, which alone would only lead to the general text at the
// end.
std::string tls_failure_text(std::string_view host, const TlsFailure& f) {
    constexpr std::string_view kPrivateCa = "if your broker uses a private CA, set tls_ca_file";
    if (f.stalled)
        return fmt::format(
            "TLS: {} accepted the connection but did not complete the secure handshake within {}; "
            "check base_url, or a firewall or proxy on the way",
            host, seconds_text(f.limit));
    if (f.old_protocol)
        return fmt::format(
            "TLS: {} offers only TLS 1.1 or older, which is not safe; velmora needs TLS 1.2 or newer "
            "(ask the broker)",
            host);
    if (f.name_mismatch || f.verify_result == X509_V_ERR_HOSTNAME_MISMATCH ||
        f.verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return fmt::format(
            "TLS: the certificate of {} is made out for a different host name; check the server address "
            "in base_url",
            host);
    switch (f.verify_result) {
        // The certificate check found nothing wrong or never ran, so the library's own detail has
        // to explain the failure.
        case X509_V_OK: break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return fmt::format("TLS: the certificate of {} is not trusted (self-signed); {}", host, kPrivateCa);
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return fmt::format("TLS: the certificate of {} is not trusted (issued by an unknown authority); {}",
                               host, kPrivateCa);
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return fmt::format(
                "TLS: the certificate of {} has expired; the broker has to renew it (also check this "
                "computer's date and time)",
                host);
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return fmt::format("TLS: the certificate of {} is not valid yet; check this computer's date and time",
                               host);
        default:
            return fmt::format("TLS: the certificate of {} was refused ({})", host,
                               X509_verify_cert_error_string(f.verify_result));
    }
    return fmt::format("TLS: no secure connection to {} could be made ({})", host,
                       f.detail.empty() ? std::string("no detail") : f.detail);
}

bool is_loopback_host(std::string_view host) {
    std::string h(host);
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    // Needs the host without brackets, as url_host returns it: "::1" parses as an address. A name
    // that is not an address literal sets ec and gives false.
    const auto addr = boost::asio::ip::make_address(h, ec);
    return !ec && addr.is_loopback();
}

std::optional<UrlHost> url_host(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == 0) return std::nullopt;
    UrlHost out;
    std::string_view authority = url;
    if (sep != std::string_view::npos) {
        out.scheme = std::string(url.substr(0, sep));
        for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        authority = url.substr(sep + 3);
    }
    // Path, query and fragment go first, so an "@" or ":" inside them cannot be taken for user
    // info or a port.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
    } else {
        out.host = std::string(authority.substr(0, authority.rfind(':')));
    }
    if (out.host.empty()) return std::nullopt;
    return out;
}

}  // namespace velmora::dxtrade
