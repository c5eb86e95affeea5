#include "gui/window.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GL/glx.h>
#include <GLFW/glfw3native.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>

#include "gui/widgets.hpp"

namespace quillmere::gui {

namespace {

// Lets the run's worker ask for frames while the window system is up, and never after: the
// worker may outlive the window. The mutex guards `alive`.
struct Waker {
    std::mutex mutex;
    bool alive = true;
    // Frame requests since the loop last looked (any thread).
    std::atomic<int> requests = 0;

    void post() {
        ++requests;
        std::lock_guard lock(mutex);
        if (alive) glfwPostEmptyEvent();
    }
    bool take_requests() { return requests.exchange(0) != 0; }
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

// Shows a region of the back buffer without a whole swap (GLX_MESA_copy_sub_buffer, which
// software rendering has); absent elsewhere, and then every frame is shown whole.
class RegionCopy {
 public:
    explicit RegionCopy(GLFWwindow* window)
        : display_(glfwGetX11Display()), drawable_(glfwGetGLXWindow(window)) {
        const char* extensions = glXQueryExtensionsString(display_, DefaultScreen(display_));
        if (extensions == nullptr ||
            std::string_view(extensions).find("GLX_MESA_copy_sub_buffer") == std::string_view::npos)
            return;
        copy_ = reinterpret_cast<CopyFn>(
            glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
    }

    bool available() const { return copy_ != nullptr && drawable_ != 0; }
    // Framebuffer pixels, origin at the bottom left as OpenGL counts.
    void show(int x, int y, int width, int height) const {
        copy_(display_, drawable_, x, y, width, height);
    }

 private:
    using CopyFn = void (*)(Display*, GLXDrawable, int, int, int, int);
    Display* display_;
    GLXDrawable drawable_;
    CopyFn copy_ = nullptr;
};

// Clips every draw command to `region` (display points), so that only that region is drawn.
void clip_draw_data(ImDrawData* data, const ImVec4& region) {
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer) {
            cmd.ClipRect.x = std::max(cmd.ClipRect.x, region.x);
            cmd.ClipRect.y = std::max(cmd.ClipRect.y, region.y);
            cmd.ClipRect.z = std::min(cmd.ClipRect.z, region.z);
            cmd.ClipRect.w = std::min(cmd.ClipRect.w, region.w);
        }
    }
}

// One frame. With `only` (display points) only that region is drawn and shown: the rest of the
// window is as the last frame left it.
void draw_one_frame(GLFWwindow* window, GuiApp& app, const UiHandle& ui,
                    const RegionCopy* region_copy, std::optional<ImVec4> only) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    app.draw_frame(ui);
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(background.x, background.y, background.z, 1.0f);
    if (!only) {
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        glfwSwapBuffers(window);
        return;
    }
    const ImVec2 scale = data->FramebufferScale;
    const int x = static_cast<int>(only->x * scale.x);
    const int top = static_cast<int>(only->y * scale.y);
    const int w = static_cast<int>(std::ceil((only->z - only->x) * scale.x));
    const int h = static_cast<int>(std::ceil((only->w - only->y) * scale.y));
    const int y = height - top - h;
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    clip_draw_data(data, *only);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    region_copy->show(x, y, w, h);
    glFlush();
}

constexpr double kBurstSecs = 0.1;

// Draws frames only when something happened: input (two frames, so that hover and click states
// settle), a frame request from the run (one), or, while a run shows its spinner, the spinner's
// next step: then only the spinner is drawn and shown where that can be done, since a whole
// frame with software rendering costs milliseconds of processor time.
void event_loop(GLFWwindow* window, GuiApp& app, const UiHandle& ui, Waker& waker) {
    InputCount& input = input_count(window);
    ViewState& view = *view_state();
    const RegionCopy region_copy(window);
    int frames_due = 2;  // the first frames lay the window out
    for (;;) {
        bool spinner_step = false;
        if (frames_due > 0) {
            glfwPollEvents();
        } else if (app.run) {
            glfwWaitEventsTimeout(kSpinnerStepSecs);
            spinner_step = true;
        } else {
            glfwWaitEvents();
        }
        if (glfwWindowShouldClose(window)) return;
        bool requested = waker.take_requests();
        if (requested && input.events == 0) {
            // The run's messages come in bursts (a test's records and notes together): one
            // frame shows a burst that arrives within this wait. Input ends the wait at once.
            glfwWaitEventsTimeout(kBurstSecs);
            if (glfwWindowShouldClose(window)) return;
            waker.take_requests();
        }
        spinner_step = spinner_step && !requested && input.events == 0;
        frames_due = std::max(frames_due, input.events > 0 ? 2 : 1);
        input.events = 0;
        const std::optional<ImVec4> spinner = view.spinner;
        view.spinner.reset();
        const bool partial = spinner_step && spinner && region_copy.available();
        draw_one_frame(window, app, ui, &region_copy, partial ? spinner : std::nullopt);
        --frames_due;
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
    ViewState view;
    view.fonts = install_fonts();
    use_view(view);
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    install_callbacks(window);
    ImGui_ImplOpenGL3_Init("#version 150");

    auto waker = std::make_shared<Waker>();
    const UiHandle ui([waker] { waker->post(); });
    {
        auto app = app_creator(context, std::move(startup));
        event_loop(window, *app, ui, *waker);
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
