/*
 * Mints X.509 certificates on disk and serves them from a one-thread TLS endpoint on loopback. A
 * leaf is signed with the CA key held in memory and written as a PEM pair, which the front loads
 * in its constructor, so the certificate directory must still exist at that point. Each accepted
 * connection gets a relay that first handshakes, then connects to the plain server, then copies
 * bytes both ways until either side ends. The network handlers share the front's single I/O
 * thread; test threads read the recorded server names under a mutex and the handshake count
 * through an atomic.
 */
#pragma once
// TLS on loopback for tests (header-only): a throwaway certificate authority
// made with OpenSSL, and a TLS front that puts https/wss in front of a
// scripted HTTP or WebSocket server (http_server.hpp, ws_server.hpp).
//
//   velmora::test::TestPki pki;                         // CA in a temp dir
//   auto leaf = pki.issue({"localhost"});               // cert + key files
//   velmora::test::ScriptedWsServer site;
//   velmora::test::TlsFront front(leaf, site.port());   // expects SNI "localhost"
//   ... client talks to front.base_url() ("https://localhost:PORT"), trusting pki.ca_file() ...
//
// The front terminates TLS and relays the bytes to the plain server, so every
// scripted behaviour works unchanged behind it. It refuses a handshake whose
// SNI does not name the expected host, and can stall handshakes or speak only
// TLS 1.0/1.1 to show how the client fails.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace velmora::test {

struct TlsFiles {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key
};

// A certificate authority that lives in a temporary directory for one test.
class TestPki {
public:
    using seconds = std::chrono::seconds;

    // The directory and key are made in the initializer list because the body needs both. A null
    // issuer makes the CA sign itself, and it is valid from one hour ago to 24 hours ahead. The CA
    // takes serial 1, so the first certificate issued afterwards gets 2.
    TestPki() : dir_(make_dir()), ca_key_(new_key()) {
        ca_cert_ = make_cert(ca_key_.get(), "velmora test CA", {}, seconds(-3600), seconds(24 * 3600), nullptr,
                             nullptr, true);
        ca_file_ = write_cert(ca_cert_.get(), "ca.pem");
    }
    ~TestPki() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The CA certificate (what tls_ca_file points at).
    const std::string& ca_file() const { return ca_file_; }
    const std::filesystem::path& dir() const { return dir_; }

    // A server certificate signed by this CA for the DNS names (and IP
    // addresses, written as such) given, valid from now+not_before to
    // now+not_after.
    TlsFiles issue(const std::vector<std::string>& names, seconds not_before = seconds(-3600),
                   seconds not_after = seconds(24 * 3600)) {
        auto key = new_key();
        // The first name also becomes the common name; with no names it is "server" and the
        // certificate carries no subject alternative name. A negative not_after gives a
        // certificate that has already expired.
        auto cert = make_cert(key.get(), names.empty() ? "server" : names.front(), names, not_before, not_after,
                              ca_cert_.get(), ca_key_.get(), false);
        return write_pair(cert.get(), key.get());
    }
    // A certificate that signs itself (no CA behind it).
    TlsFiles self_signed(const std::vector<std::string>& names) {
        auto key = new_key();
        // The list must not be empty, since front() is taken without a check. The null issuer and
        // null issuer key make the certificate its own issuer, signed with its own key, yet it is
        // still marked CA:FALSE.
        auto cert = make_cert(key.get(), names.front(), names, seconds(-3600), seconds(24 * 3600), nullptr,
                              nullptr, false);
        return write_pair(cert.get(), key.get());
    }

private:
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct CertFree {
        void operator()(X509* c) const { X509_free(c); }
    };
    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
    using Cert = std::unique_ptr<X509, CertFree>;

    static std::filesystem::path make_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-pki-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name
        // afterwards.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        return tmpl;
    }
    static Key new_key() {
        Key k(EVP_EC_gen("P-256"));
        if (!k) throw std::runtime_error("key generation failed");
        return k;
    }
    // Builds one extension from OpenSSL's configuration syntax, where a leading "critical," sets
    // the critical flag, and appends it to the certificate. X509_add_ext stores a copy, so the
    // local extension is freed here.
    static void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The context supplies the certificates that "hash" and "keyid" are worked out from, so
        // the subject's public key must be set before extensions are added.
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) throw std::runtime_error("bad certificate extension " + value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    Cert make_cert(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& names,
                   seconds not_before, seconds not_after, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
        Cert cert(X509_new());
        // The version field counts from zero: 2 means X.509 v3, the version that allows
        // extensions.
        X509_set_version(cert.get(), 2);
        // The counter is shared by all certificates of this object, so no two from the same CA
        // have the same serial.
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
        // Both limits are offsets in seconds from the current time; starting in the past tolerates
        // small clock differences.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
        X509_set_pubkey(cert.get(), key);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                   -1, -1, 0);
        // For a self-signed certificate the issuer name is copied from its own subject, which is
        // why the subject is filled in first.
        X509* signer = issuer ? issuer : cert.get();
        X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
        if (is_ca) {
            add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
            add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
            add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        }
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
        // "keyid" copies the issuer's subject key identifier, which the CA received from the line
        // above when it was made.
        if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
        if (!names.empty()) {
            std::string san;
            for (const auto& n : names) {
                boost::system::error_code not_ip;
                boost::asio::ip::make_address(n, not_ip);
                san += (san.empty() ? "" : ",") + std::string(not_ip ? "DNS:" : "IP:") + n;
            }
            add_ext(cert.get(), signer, NID_subject_alt_name, san);
        }
        // Signing comes last because the signature covers every field and extension set above.
        if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()))
            throw std::runtime_error("signing failed");
        return cert;
    }
    std::string write_cert(X509* cert, const std::string& file) {
        const std::string path = (dir_ / file).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || !PEM_write_X509(f, cert)) throw std::runtime_error("cannot write " + path);
        std::fclose(f);
        return path;
    }
    TlsFiles write_pair(X509* cert, EVP_PKEY* key) {
        // Numbering the pairs (cert1.pem with key1.pem, then cert2.pem with key2.pem) lets one
        // test hold several certificates without overwriting files.
        const int n = ++files_;
        TlsFiles out{write_cert(cert, "cert" + std::to_string(n) + ".pem"),
                     (dir_ / ("key" + std::to_string(n) + ".pem")).string()};
        std::FILE* f = std::fopen(out.key.c_str(), "wb");
        // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
        if (!f || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr))
            throw std::runtime_error("cannot write " + out.key);
        std::fclose(f);
        return out;
    }

    std::filesystem::path dir_;
    Key ca_key_;
    Cert ca_cert_;
    std::string ca_file_;
    long serial_ = 0;
    int files_ = 0;
};

// https/wss on 127.0.0.1 in front of a plain loopback server.
class TlsFront {
public:
    using tcp = boost::asio::ip::tcp;
    enum class Mode {
        normal,
        stall,          // accept TCP, never answer the ClientHello
        old_tls_only,   // speak TLS 1.0/1.1 only
    };

    // Passing std::nullopt as expected_sni accepts any server name, including none at all.
    TlsFront(const TlsFiles& files, unsigned short backend_port, Mode mode = Mode::normal,
             std::optional<std::string> expected_sni = std::string("localhost"))
        : ctx_(boost::asio::ssl::context::tls_server),
          acceptor_(ioc_),
          backend_port_(backend_port),
          mode_(mode),
          expected_sni_(std::move(expected_sni)) {
        ctx_.use_certificate_chain_file(files.cert);
        ctx_.use_private_key_file(files.key, boost::asio::ssl::context::pem);
        SSL_CTX* native = ctx_.native_handle();
        if (mode == Mode::old_tls_only) {
            // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0, so the level is lowered
            // before the version range is narrowed to them.
            SSL_CTX_set_security_level(native, 0);
            SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION);
            SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
        }
        SSL_CTX_set_tlsext_servername_callback(native, &TlsFront::on_server_name);
        SSL_CTX_set_tlsext_servername_arg(native, this);

        // Port 0 lets the kernel pick a free port, which is read back once the socket is bound.
        const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The first accept is queued before the thread starts; with no pending work, run() would
        // return at once.
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TlsFront() {
        // Once the thread is joined no handler can run, so the members the handlers use can be
        // destroyed.
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    unsigned short port() const { return port_; }
    // By name, so that the client sends SNI and checks the name.
    std::string base_url(const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(port_);
    }
    // The server names the clients asked for, in order ("" when none was sent).
    std::vector<std::string> server_names() const {
        std::lock_guard lk(mu_);
        return names_;
    }
    // Counts completed TLS handshakes, even when the backend connection then fails.
    std::size_t handshakes() const { return handshakes_; }

private:
    using SslStream = boost::asio::ssl::stream<tcp::socket>;

    // OpenSSL calls this on the I/O thread during the handshake. The name is recorded before it is
    // checked, so refused clients also appear in server_names(). The comparison is exact, and a
    // fatal result aborts the handshake.
    static int on_server_name(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<TlsFront*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard lk(self->mu_);
            self->names_.emplace_back(name ? name : "");
        }
        if (self->expected_sni_ && (!name || *self->expected_sni_ != name)) return SSL_TLSEXT_ERR_ALERT_FATAL;
        return SSL_TLSEXT_ERR_OK;
    }

    // One client connection and its backend connection. Each pending handler holds a shared_ptr to
    // the relay, so it lives until the last handler finishes without starting another operation.
    struct Relay : std::enable_shared_from_this<Relay> {
        Relay(tcp::socket s, boost::asio::ssl::context& ctx, unsigned short backend_port, TlsFront& front)
            : tls(std::move(s), ctx), backend(tls.get_executor()), port(backend_port), front(front) {}

        void start() {
            tls.async_handshake(boost::asio::ssl::stream_base::server,
                                [self = shared_from_this()](boost::system::error_code ec) {
                                    // Returning drops the last reference, which closes the client
                                    // socket; the backend never sees a refused client.
                                    if (ec) return;
                                    ++self->front.handshakes_;
                                    self->connect();
                                });
        }
        void connect() {
            const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
            backend.async_connect(ep, [self = shared_from_this()](boost::system::error_code ec) {
                if (ec) return self->stop();
                self->pump(self->tls, self->backend, self->up);
                self->pump(self->backend, self->tls, self->down);
            });
        }
        template <class From, class To>
        void pump(From& from, To& to, std::array<char, 16384>& buf) {
            from.async_read_some(boost::asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                               boost::system::error_code ec, std::size_t n) {
                if (ec) return self->stop();
                boost::asio::async_write(to, boost::asio::buffer(buf.data(), n),
                                         [self, &from, &to, &buf](boost::system::error_code ec2, std::size_t) {
                                             if (ec2) return self->stop();
                                             self->pump(from, to, buf);
                                         });
            });
        }
        // End of stream in one direction closes both sockets. The other pump then fails and calls
        // this again, which is harmless because errors are ignored. TCP is closed directly,
        // without a TLS close_notify.
        void stop() {
            boost::system::error_code ignored;
            tls.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            tls.lowest_layer().close(ignored);
            backend.shutdown(tcp::socket::shutdown_both, ignored);
            backend.close(ignored);
        }

        SslStream tls;
        tcp::socket backend;
        unsigned short port;
        TlsFront& front;
        // Each direction has its own buffer because both pumps are active at the same time.
        std::array<char, 16384> up{}, down{};
    };

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            // An accept error ends the loop, since only a successful accept queues the next one.
            if (ec) return;
            if (mode_ == Mode::stall) {
                stalled_.push_back(std::move(socket));  // held open, never answered
            } else {
                std::make_shared<Relay>(std::move(socket), ctx_, backend_port_, *this)->start();
            }
            accept();
        });
    }

    boost::asio::ssl::context ctx_;  // outlives the connections the io_context holds
    boost::asio::io_context ioc_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    unsigned short backend_port_;
    Mode mode_;
    std::optional<std::string> expected_sni_;
    // Keeps stalled sockets alive, as destroying one would close the connection. Declared after
    // the io_context so that they are destroyed before it.
    std::vector<tcp::socket> stalled_;
    mutable std::mutex mu_;
    std::vector<std::string> names_;
    std::atomic<std::size_t> handshakes_{0};
    std::thread thread_;
};

}  // namespace velmora::test
