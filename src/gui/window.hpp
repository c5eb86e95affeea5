#pragma once

// The native window: a GLFW window with an OpenGL 3 context, drawn by Dear ImGui, that draws a
// frame only when something happened (input, a message from the run, the spinner's next step).

#include <imgui.h>

#include <memory>
#include <string>

#include "gui/app.hpp"
#include "util/result.hpp"

namespace quillmere::gui {

struct WindowOptions {
    std::string title = "Quillmere";
    // Inner size and minimum inner size, points.
    float width = 1180;
    float height = 760;
    float min_width = 360;
    float min_height = 480;
};

// Opens the window, runs its loop on the calling thread until it is closed, and closes it. The
// error is the window system's text when no window can be made (for example without a display).
Result<void> run_window(const WindowOptions& options, StartupOptions startup);

// Builds the window's application once, before the first frame, in the context `context`.
std::unique_ptr<GuiApp> app_creator(ImGuiContext* context, StartupOptions startup);

// The style enlarged for touch screens.
void apply_touch_style(ImGuiStyle& style, ImGuiIO& io);

}  // namespace quillmere::gui
