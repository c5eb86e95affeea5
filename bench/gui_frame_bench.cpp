// The cost of building one frame of the window (no rendering): a full log and a long results
// table, in the wide and the narrow layout.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include <array>
#include <string>

#include "gui/app.hpp"
#include "gui/widgets.hpp"

namespace quillmere {
namespace {

// 40 result rows (tests 5 to 14, four directions each, both stations' records) and 2000 log
// lines of a realistic length.
GuiApp busy_app() {
    GuiApp app;
    app.config.mycall = "N0ABC";
    app.config.theircall = "N1XYZ";
    const std::array<const char*, 4> dirs = {"c2l", "l2c", "c2l@500", "l2c@500"};
    for (std::uint8_t test = 5; test <= 14; ++test) {
        for (const char* dir : dirs) {
            for (const Role by : {Role::Caller, Role::Listener}) {
                Record record = Record::make(test, dir, by, 1, Status::Pass);
                record.fields = {{"t", "12.5"}, {"n", "40960"}, {"bps", "3276"}, {"sn", "-3"}};
                app.live.insert(std::move(record));
            }
        }
    }
    for (int i = 0; i < 2000; ++i)
        app.append_log(fmt::format("test {}: block {} of 40 sent, 3276 B/s, S/N -3 dB", i % 16, i));
    return app;
}

void frame(benchmark::State& state) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(static_cast<float>(state.range(0)), 760);
    io.DeltaTime = 1.0f / 60;
    gui::ViewState view;
    view.fonts = gui::install_fonts();
    gui::use_view(view);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    GuiApp app = busy_app();
    app.settings_open = false;
    for (auto _ : state) {
        ImGui::NewFrame();
        app.draw_frame({});
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    ImGui::DestroyContext(context);
}
BENCHMARK(frame)->ArgName("width")->Arg(1180)->Arg(600)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
