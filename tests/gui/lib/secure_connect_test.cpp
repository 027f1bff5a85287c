// What the connect command answers (the page's status line shows it as it
// is) when the DXtrade connector cannot make a safe connection.

#include "../../support/tls_server.hpp"
#include "../../support/ws_server.hpp"
#include "../support/shell_harness.hpp"
#include "dxtrade/connect.hpp"

namespace velmora::gui::testing {
namespace {

// Runs the connect command through the real DXtrade connector, once against a local TLS server
// with a self-signed certificate and once with a plain http address. Each row builds its own shell
// with make_dxtrade_shell before it connects, then checks the answer, the captured stderr and the
// connected flag.
class SecureConnect : public ShellTest {
protected:
    // The product's DXtrade connector with fixed credentials (no keyring here).
    void make_dxtrade_shell(Config config) {
        ShellOptions o;
        o.connectors.connectors[BrokerType::dxtrade] = [](const Config& c) {
            dxtrade::ConnectOptions co;
            co.credentials = [] { return Result<Credentials>(Credentials{"trader", "s3cret-pw"}); };
            // Bounds how long a stalled connection can hold up the test.
            co.http_limits = {.total = 5s, .connect = 5s};
            return dxtrade::connect_with(c, co);
        };
        o.pump_timeout = 50ms;
        shell = gui::make_shell(std::move(config), sink, std::move(o));
    }
};

TEST_F(SecureConnect, CertificateFaultAndCleartextLoginAnswerWithTextsATraderCanActOn) {
    test::TestPki pki;
    test::ScriptedWsServer site;
    // The certificate names localhost, the host being dialled, so the refusal is about trust and
    // not about the name. A request that got through TLS would reach site and be counted there.
    test::TlsFront front(pki.self_signed({"localhost"}), site.port());
    struct Row {
        std::string base_url;
        std::string answer;
    };
    const Row rows[] = {
        {front.base_url(),
         "Connection failed: HTTP error: TLS: the certificate of localhost is not trusted (self-signed); if your "
         "broker uses a private CA, set tls_ca_file"},
        {"http://dx.example.test/",
         "Connection failed: config error: base_url uses plain http to dx.example.test, which would send your "
         "password unencrypted; use https, or set allow_insecure_http = true in [broker] to accept that risk"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.base_url);
        Config c = test_config();
        c.broker.base_url = row.base_url;
        // Set in both rows: a configured CA must not make a self-signed certificate acceptable.
        c.broker.tls_ca_file = pki.ca_file();
        make_dxtrade_shell(c);
        ::testing::internal::CaptureStderr();
        auto r = call("connect");
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.answer);
        // The password must not show up in the log of a failed connect.
        EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
        EXPECT_EQ(state_json()["connected"], false);
    }
    // The handshake failed before a login request could be sent.
    EXPECT_EQ(site.request_count(), 0u);
}

}  // namespace
}  // namespace velmora::gui::testing
