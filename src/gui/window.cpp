#include "gui/window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "gui/widgets.hpp"

namespace quillmere::gui {

namespace {

// Lets the run's worker ask for frames while the window system is up, and never after: the
// worker may outlive the window. The mutex guards `alive`.
struct Waker {
    std::mutex mutex;
    bool alive = true;

    void post() {
        std::lock_guard lock(mutex);
        if (alive) glfwPostEmptyEvent();
    }
    void close() {
        std::lock_guard lock(mutex);
        alive = false;
    }
};

// Counts the input events since the last frame; after input a second frame follows, so that
// the toolkit's hover and click states settle on screen.
struct InputCount {
    int events = 0;
};

InputCount& input_count(GLFWwindow* window) {
    return *static_cast<InputCount*>(glfwGetWindowUserPointer(window));
}

void install_callbacks(GLFWwindow* window) {
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
        ++input_count(w).events;
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        ImGui_ImplGlfw_ScrollCallback(w, x, y);
        ++input_count(w).events;
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
        ++input_count(w).events;
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) {
        ImGui_ImplGlfw_CharCallback(w, c);
        ++input_count(w).events;
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
        ++input_count(w).events;
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
        ++input_count(w).events;
    });
    // The toolkit reads the cursor position itself; a move only asks for frames.
    glfwSetCursorPosCallback(window,
                             [](GLFWwindow* w, double, double) { ++input_count(w).events; });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { ++input_count(w).events; });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { ++input_count(w).events; });
}

std::string glfw_error(std::string_view what) {
    const char* description = nullptr;
    glfwGetError(&description);
    if (description == nullptr || *description == '\0') return std::string(what);
    return fmt::format("{}: {}", what, description);
}

// True when the frame applied messages of the run (another frame should follow).
bool draw_one_frame(GLFWwindow* window, GuiApp& app, const UiHandle& ui) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const bool applied = app.draw_frame(ui);
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(background.x, background.y, background.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    return applied;
}

// Draws frames only when something happened: input (two frames), messages from the run (two
// frames, so that the log scrolled to its new end shows), or, while a run shows its spinner,
// the spinner's next step (one frame).
void event_loop(GLFWwindow* window, GuiApp& app, const UiHandle& ui) {
    InputCount& input = input_count(window);
    int frames_due = 2;  // the first frames lay the window out
    for (;;) {
        if (frames_due > 0) {
            glfwPollEvents();
        } else if (app.run) {
            glfwWaitEventsTimeout(kSpinnerStepSecs);
        } else {
            glfwWaitEvents();
        }
        if (glfwWindowShouldClose(window)) return;
        frames_due = std::max(frames_due, input.events > 0 ? 2 : 1);
        input.events = 0;
        const bool applied = draw_one_frame(window, app, ui);
        frames_due = std::max(frames_due - 1, applied ? 1 : 0);
    }
}

void style_window(ImGuiIO& io) {
    io.IniFilename = nullptr;  // nothing is kept between runs of the program
    io.LogFilename = nullptr;
    io.ConfigInputTextCursorBlink = false;  // a blinking caret would need frames while idle
    ImGui::StyleColorsDark();
}

}  // namespace

void apply_touch_style(ImGuiStyle& style, ImGuiIO& io) {
    style.ItemSpacing = ImVec2(10, 8);
    style.ItemInnerSpacing = ImVec2(14, 8);
    style.WindowPadding = ImVec2(22, 12);
    style.FramePadding.y = std::max(0.0f, (36.0f - ImGui::GetFontSize() * 1.15f) / 2);
    io.FontGlobalScale = 1.15f;
}

std::unique_ptr<GuiApp> app_creator(ImGuiContext* context, StartupOptions startup) {
    ImGui::SetCurrentContext(context);
    if (startup.touch_style) apply_touch_style(ImGui::GetStyle(), ImGui::GetIO());
    return std::make_unique<GuiApp>(GuiApp::create(std::move(startup)));
}

Result<void> run_window(const WindowOptions& options, StartupOptions startup) {
    if (glfwInit() == GLFW_FALSE) return fail(glfw_error("cannot start the window system"));
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* window =
        glfwCreateWindow(static_cast<int>(options.width), static_cast<int>(options.height),
                         options.title.c_str(), nullptr, nullptr);
    if (window == nullptr) {
        const std::string error = glfw_error("cannot open the window");
        glfwTerminate();
        return fail(error);
    }
    glfwSetWindowSizeLimits(window, static_cast<int>(options.min_width),
                            static_cast<int>(options.min_height), GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    InputCount input;
    glfwSetWindowUserPointer(window, &input);
    ImGuiContext* context = ImGui::CreateContext();
    style_window(ImGui::GetIO());
    const Fonts fonts = install_fonts();
    use_fonts(fonts);
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    install_callbacks(window);
    ImGui_ImplOpenGL3_Init("#version 150");

    auto waker = std::make_shared<Waker>();
    const UiHandle ui([waker] { waker->post(); });
    {
        auto app = app_creator(context, std::move(startup));
        event_loop(window, *app, ui);
        app->on_close();
    }

    waker->close();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
    glfwDestroyWindow(window);
    glfwTerminate();
    return {};
}

}  // namespace quillmere::gui
