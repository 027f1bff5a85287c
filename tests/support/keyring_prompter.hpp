#pragma once
// A real gnome-keyring-daemon whose unlock prompts are answered by this test
// process (header-only; needs gcr-base-3 and libsecret-1).
//
// The daemon sends its prompts to the bus name in GNOME_KEYRING_TEST_PROMPTER,
// which it reads from its environment, so gcr's mock prompter is started
// first and the daemon after it. Runs on the private bus of
// run_with_keyring.sh in mode "prompter" (a bus without a Secret Service).
//
//   PromptedKeyring::start();            // once per test suite
//   PromptedKeyring::lock();
//   PromptedKeyring::answer();           // the next prompt gets the password
//   ... code under test ...
//   EXPECT_FALSE(PromptedKeyring::pending());

#define GCR_API_SUBJECT_TO_CHANGE 1
#include <gcr/gcr-base.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::test {

class PromptedKeyring {
public:
    // The login keyring's password.
    static constexpr std::string_view kPassword = "velmora-test";

    // Starts the prompter and the daemon; an empty text on success.
    static std::string start() {
        if (daemon_pid() > 0) return {};
        const char* prompter = gcr_mock_prompter_start();
        if (!prompter) return "the mock prompter did not start";
        g_log_set_default_handler(&record_log, nullptr);

        gchar** env = g_environ_setenv(g_get_environ(), "GNOME_KEYRING_TEST_PROMPTER", prompter, TRUE);
        gchar* argv[] = {const_cast<gchar*>("gnome-keyring-daemon"), const_cast<gchar*>("--foreground"),
                         const_cast<gchar*>("--unlock"), const_cast<gchar*>("--components=secrets"), nullptr};
        GPid pid = 0;
        gint in = -1;
        GError* err = nullptr;
        const gboolean spawned = g_spawn_async_with_pipes(
            nullptr, argv, env, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
            &pid, &in, nullptr, nullptr, &err);
        g_strfreev(env);
        if (!spawned) {
            std::string text = std::string("cannot start gnome-keyring-daemon: ") + err->message;
            g_error_free(err);
            return text;
        }
        daemon_pid() = pid;
        // The runner stops the daemon even if this process dies first.
        if (const char* f = std::getenv("VELMORA_DAEMON_PID_FILE")) std::ofstream(f) << pid;
        // --unlock reads the login keyring's password from standard input.
        const bool written = write(in, kPassword.data(), kPassword.size()) == static_cast<ssize_t>(kPassword.size());
        close(in);
        if (!written) return "cannot hand the daemon its password";
        if (!wait_for_service()) return "the keyring daemon did not take its bus name";
        return {};
    }

    static void stop() {
        if (daemon_pid() > 0) kill(daemon_pid(), SIGTERM);
        daemon_pid() = 0;
        gcr_mock_prompter_stop();
    }

    // The next prompt is answered with `password` (the right one by default).
    static void answer(std::string_view password = kPassword) {
        const std::string p(password);
        gcr_mock_prompter_expect_password_ok(p.c_str(), nullptr);
    }
    // The next prompt is dismissed.
    static void dismiss() { gcr_mock_prompter_expect_password_cancel(); }
    // An answer set up with answer() or dismiss() that no prompt has taken yet.
    static bool pending() { return gcr_mock_prompter_is_expecting(); }
    // Prompts that came while no answer was set up.
    static int unexpected_prompts() { return unexpected(); }

    // Locks the default collection, as a screen lock or a fresh login does.
    static void lock() {
        SecretService* svc = open();
        if (!svc) return;
        if (SecretCollection* c = default_collection(svc)) {
            GList* objects = g_list_append(nullptr, c);
            secret_service_lock_sync(svc, objects, nullptr, nullptr, nullptr);
            g_list_free(objects);
            g_object_unref(c);
        }
        g_object_unref(svc);
    }
    // Unlocks the default collection through an answered prompt, as the
    // user would; a test starts from an open keyring this way.
    static void unlock() {
        if (!locked()) return;
        SecretService* svc = open();
        if (!svc) return;
        if (SecretCollection* c = default_collection(svc)) {
            answer();
            GList* objects = g_list_append(nullptr, c);
            secret_service_unlock_sync(svc, objects, nullptr, nullptr, nullptr);
            g_list_free(objects);
            g_object_unref(c);
        }
        g_object_unref(svc);
    }
    static bool locked() {
        SecretService* svc = open();
        if (!svc) return false;
        SecretCollection* c = default_collection(svc);
        const bool out = c && secret_collection_get_locked(c);
        if (c) g_object_unref(c);
        g_object_unref(svc);
        return out;
    }

private:
    static GPid& daemon_pid() {
        static GPid pid = 0;
        return pid;
    }
    static std::atomic<int>& unexpected() {
        static std::atomic<int> n{0};
        return n;
    }

    static void record_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
        if ((level & G_LOG_LEVEL_CRITICAL) && message && std::string_view(message).find("but not expected") !=
                                                             std::string_view::npos)
            ++unexpected();
        g_log_default_handler(domain, level, message, data);
    }

    static bool wait_for_service() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        bool owned = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!owned && std::chrono::steady_clock::now() < until) {
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (r) {
                gboolean has = FALSE;
                g_variant_get(r, "(b)", &has);
                g_variant_unref(r);
                owned = has;
            }
            if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        g_object_unref(bus);
        return owned;
    }

    static SecretService* open() {
        return secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, nullptr);
    }
    static SecretCollection* default_collection(SecretService* svc) {
        return secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                                nullptr);
    }
};

}  // namespace velmora::test
