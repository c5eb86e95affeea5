// quillmere-gui: the window of Quillmere. Exit status 0 once the window has been closed, 2 when
// the command line is wrong or no window can be made (for example without a display). A run
// still going on when the window closes ends with the process.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "gui/app.hpp"
#include "gui/panels.hpp"
#include "gui/window.hpp"

namespace quillmere::gui_main {

namespace {

constexpr int kStatusRefused = 2;

struct Options {
    std::optional<std::string> config;
};

}  // namespace

std::unique_ptr<CLI::App> build_command(Options& options) {
    auto app = std::make_unique<CLI::App>(
        "Quillmere's window: field test of a VARA link between two stations", "quillmere-gui");
    app->set_version_flag("-V,--version", fmt::format("quillmere-gui {}", gui::kVersion));
    app->add_option("-c,--config", options.config, "The settings file (created on the first run)")
        ->option_text("FILE");
    return app;
}

int main(int argc, char** argv) {
    Options options;
    auto command = build_command(options);
    try {
        command->parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version end with status 0; every wrong command line with 2.
        const int status = command->exit(error);
        return status == 0 ? 0 : kStatusRefused;
    }

    StartupOptions startup;
    startup.settings_path = options.config ? std::filesystem::path(*options.config)
                                           : gui::settings_dir() / "quillmere-gui.toml";
    startup.default_out = gui::default_output_dir();

    if (auto shown = gui::run_window(gui::WindowOptions{}, std::move(startup)); !shown) {
        std::fputs(fmt::format("quillmere-gui: {}\n", shown.error()).c_str(), stderr);
        return kStatusRefused;
    }
    return 0;
}

int entry(int argc, char** argv) {
    return main(argc, argv);
}

}  // namespace quillmere::gui_main

int main(int argc, char** argv) {
    return quillmere::gui_main::entry(argc, argv);
}
