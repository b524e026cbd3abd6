// How the windows draw: with WebKit's GL compositing or without it. Where OpenGL runs in
// software (Mesa's llvmpipe, softpipe or swrast) or not at all, compositing costs the processor
// far more than painting the page straight into memory, so the windows go without it there;
// with a GPU, WebKit's own default stays. BRINDLECAST_COMPOSITING forces either path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::shell::detail {

enum class Compositing {
    webkit_default, // leave WebKit's policy as it is
    off,            // never composite with GL
    on,             // always composite with GL
};

struct RenderingChoice {
    Compositing mode = Compositing::webkit_default;
    std::string why; // one line for standard error
};

// Whether a GL renderer string names a software rasteriser.
bool software_gl(std::string_view renderer);

// forced: the value of BRINDLECAST_COMPOSITING ("on", "off", "auto" or empty); renderer: the
// machine's GL renderer string, nullopt when there is no GL at all.
RenderingChoice choose_compositing(std::string_view forced,
                                   const std::optional<std::string>& renderer);

// The GL renderer string that EGL gives on the window's display (the same GL the web process
// gets); nullopt when there is no EGL, no display or no context. Loads libEGL at run time, so a
// machine without GL still runs the program.
std::optional<std::string> gl_renderer();

// The choice for this process, made once (on the main thread, after the display opened).
const RenderingChoice& rendering_choice();

} // namespace platform::shell::detail
