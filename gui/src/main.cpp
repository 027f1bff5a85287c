// velmora-gui: the command line, start-up, the window's main loop and exit.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>
#include <gtk/gtk.h>

#include "config.hpp"
#include "lib/seams.hpp"
#include "window/app_window.hpp"
#include "window/event_sink.hpp"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFatal = 101;
constexpr const char* kApplicationId = "com.tarnwick.velmora";
// How long the order journal may take to write what is still queued at exit.
constexpr std::chrono::milliseconds kOrderLogDrainTime{2000};

struct Program {
    velmora::gui::CommandDispatcher* dispatcher = nullptr;
    std::shared_ptr<velmora::gui::window::PageEventSink> events;
    velmora::gui::window::WindowOptions options;
};

void on_activate(GtkApplication* app, gpointer data) {
    auto* program = static_cast<Program*>(data);
    // One window per process; a second activation only raises it.
    if (GtkWindow* existing = gtk_application_get_active_window(app)) {
        gtk_window_present(existing);
        return;
    }
    velmora::gui::window::open_main_window(app, *program->dispatcher, program->events, program->options);
}

bool env_switch(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Tarnwick Trader GUI", "velmora-gui"};
    bool debug = false;
    cli.add_flag("-d,--debug", debug, "Enable debug logging to stderr");
    try {
        // A switch takes no value; CLI11 would otherwise read "--debug=true".
        for (int i = 1; i < argc; ++i) {
            std::string_view arg = argv[i];
            if (arg == "--") break;
            if (arg.starts_with("--debug=")) throw CLI::ArgumentMismatch("--debug takes no value");
        }
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help prints and succeeds; every other parse problem is a usage error.
        int status = cli.exit(e);
        return status == 0 ? 0 : kExitUsage;
    }
    if (debug && setenv("VELMORA_DEBUG", "1", 1) != 0) {
        std::fprintf(stderr, "velmora-gui: cannot set VELMORA_DEBUG: %s\n", std::strerror(errno));
        return kExitFatal;
    }
    velmora::gui::window::prepare_web_process_environment();
    const bool automation = env_switch("VELMORA_AUTOMATION");
    const bool demo = env_switch("VELMORA_DEMO");

    // Absent when there is no readable configuration; the page then asks for one.
    std::optional<velmora::Config> config = velmora::load_config_at_startup();

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "velmora-gui: cannot open the display\n");
        return kExitFatal;
    }

    auto events = std::make_shared<velmora::gui::window::PageEventSink>();
    std::unique_ptr<velmora::gui::CommandDispatcher> dispatcher =
        velmora::gui::make_command_dispatcher(std::move(config), events);
    if (!dispatcher) {
        std::fprintf(stderr, "velmora-gui: cannot start the command layer\n");
        return kExitFatal;
    }

    Program program{dispatcher.get(), events, {automation, demo}};
    GtkApplication* app = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
    if (app == nullptr) {
        std::fprintf(stderr, "velmora-gui: cannot create the application\n");
        return kExitFatal;
    }
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &program);
    // The command line was read above; GApplication sees only the program name.
    char* app_argv[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, app_argv);
    g_object_unref(app);

    // The last window is gone. The broker session is left as it is, but order
    // reports still queued for the journal get a moment to reach the disk.
    dispatcher->drain_order_log(kOrderLogDrainTime);
    if (status != 0) {
        std::fprintf(stderr, "velmora-gui: the window shell failed (status %d)\n", status);
        status = kExitFatal;
    }
    // The process ends here. Broker calls, the event pump and connector threads
    // of a live session are never waited for: tearing the command layer down
    // would join them, and a broker call may block for its full time-out.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
