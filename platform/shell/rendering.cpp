// The rendering path: the GL renderer as EGL reports it, and the compositing choice made from it.
#include "platform/shell/rendering.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include <EGL/egl.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace platform::shell::detail {

namespace {

// Chooses whether WebKit composites with GL, from the user's setting and the name of the machine's
// renderer. rendering_choice does this once per process: it reads the environment variable, calls
// gl_renderer only when the setting does not already decide, lets choose_compositing turn both
// into a mode with its reason, and prints that reason. gl_renderer opens EGL at run time and makes
// a throwaway context just to read one string. A missing library, function, display or context
// leaves the renderer unknown, which counts as having no GL.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

} // namespace

// Looks for the names anywhere in the string and ignores case, because drivers add details around
// them: "llvmpipe (LLVM, 256 bits)" matches, as does "Software Rasterizer".
bool software_gl(std::string_view renderer) {
    const std::string r = lower(renderer);
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
        if (r.find(name) != std::string::npos) return true;
    return false;
}

RenderingChoice choose_compositing(std::string_view forced,
                                   const std::optional<std::string>& renderer) {
    // Lower-cased for comparing only, so ON works like on while the note below quotes the value as
    // the user wrote it.
    const std::string f = lower(forced);
    if (f == "on") return {Compositing::on, "GL compositing on (BRINDLECAST_COMPOSITING=on)"};
    if (f == "off") return {Compositing::off, "GL compositing off (BRINDLECAST_COMPOSITING=off)"};
    // An unknown value does not stop the choice; it only adds a note to whichever reason follows.
    // With the value fast and an llvmpipe renderer, the mode is off and the reason names both the
    // software renderer and the ignored value.
    std::string note;
    if (!f.empty() && f != "auto")
        note = "; BRINDLECAST_COMPOSITING=" + std::string(forced) +
               " is not one of on, off, auto and was ignored";
    if (!renderer)
        return {Compositing::off, "GL compositing off: no OpenGL on this display" + note};
    if (software_gl(*renderer))
        return {Compositing::off,
                "GL compositing off: OpenGL runs in software (" + *renderer + ")" + note};
    return {Compositing::webkit_default,
            "GL compositing as WebKit chooses (" + *renderer + ")" + note};
}

// Every early return comes before anything that would need undoing, apart from the library, which
// stays loaded on purpose.
std::optional<std::string> gl_renderer() {
    // Never unloaded: a GL library does not expect to leave a process.
    void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::nullopt;
    // The one symbol looked up with dlsym; the other functions, glGetString included, come through
    // it. The program therefore has no link-time need for EGL or GL.
    auto get_proc = reinterpret_cast<decltype(&eglGetProcAddress)>(dlsym(lib, "eglGetProcAddress"));
    if (!get_proc) return std::nullopt;
    auto fn = [&](const char* name) { return reinterpret_cast<void*>(get_proc(name)); };
    auto get_display = reinterpret_cast<decltype(&eglGetDisplay)>(fn("eglGetDisplay"));
    auto initialize = reinterpret_cast<decltype(&eglInitialize)>(fn("eglInitialize"));
    auto terminate = reinterpret_cast<decltype(&eglTerminate)>(fn("eglTerminate"));
    auto bind_api = reinterpret_cast<decltype(&eglBindAPI)>(fn("eglBindAPI"));
    auto choose_config = reinterpret_cast<decltype(&eglChooseConfig)>(fn("eglChooseConfig"));
    auto create_context = reinterpret_cast<decltype(&eglCreateContext)>(fn("eglCreateContext"));
    auto destroy_context = reinterpret_cast<decltype(&eglDestroyContext)>(fn("eglDestroyContext"));
    auto create_pbuffer =
        reinterpret_cast<decltype(&eglCreatePbufferSurface)>(fn("eglCreatePbufferSurface"));
    auto destroy_surface = reinterpret_cast<decltype(&eglDestroySurface)>(fn("eglDestroySurface"));
    auto make_current = reinterpret_cast<decltype(&eglMakeCurrent)>(fn("eglMakeCurrent"));
    auto release_thread = reinterpret_cast<decltype(&eglReleaseThread)>(fn("eglReleaseThread"));
    using GetString = const unsigned char* (*)(unsigned);
    auto get_string = reinterpret_cast<GetString>(fn("glGetString"));
    // Checked together before the first EGL call, so the code below can use all of them without
    // further tests.
    if (!get_display || !initialize || !terminate || !bind_api || !choose_config ||
        !create_context || !destroy_context || !create_pbuffer || !destroy_surface ||
        !make_current || !release_thread || !get_string)
        return std::nullopt;

    EGLNativeDisplayType native = EGL_DEFAULT_DISPLAY;
#ifdef GDK_WINDOWING_X11
    // On X11, EGL gets GDK's own connection, so the answer is about the display the windows are
    // on. Elsewhere the default display stands.
    if (GdkDisplay* d = gdk_display_get_default(); d && GDK_IS_X11_DISPLAY(d))
        native = reinterpret_cast<EGLNativeDisplayType>(gdk_x11_display_get_xdisplay(d));
#endif
    EGLDisplay display = get_display(native);
    if (display == EGL_NO_DISPLAY || !initialize(display, nullptr, nullptr)) return std::nullopt;
    std::optional<std::string> renderer;
    // The config has to allow both a pbuffer and an ES 2 context, as the two are created from it
    // below.
    const EGLint config_attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_ES2_BIT, EGL_NONE};
    const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // One pixel is enough: nothing is drawn, the surface is only there to make the context
    // current.
    const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig also succeeds when nothing matches and then reports zero, so the count is
    // tested as well. At most one config was asked for.
    if (bind_api(EGL_OPENGL_ES_API) && choose_config(display, config_attrs, &config, 1, &count) &&
        count == 1) {
        EGLContext context = create_context(display, config, EGL_NO_CONTEXT, context_attrs);
        EGLSurface surface = create_pbuffer(display, config, surface_attrs);
        // glGetString gives an answer only while a context is current on this thread.
        if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE &&
            make_current(display, surface, surface, context)) {
            constexpr unsigned kRenderer = 0x1F01; // GL_RENDERER
            if (const unsigned char* s = get_string(kRenderer))
                renderer = std::string(reinterpret_cast<const char*>(s));
            // Let go before the destroy calls: EGL puts off destroying a context or surface that
            // is still current.
            make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        // Either creation may have failed without the other, so each is tested and freed by
        // itself.
        if (surface != EGL_NO_SURFACE) destroy_surface(display, surface);
        if (context != EGL_NO_CONTEXT) destroy_context(display, context);
    }
    terminate(display);
    // Clears the EGL state kept for this thread, such as the API bound above.
    release_thread();
    return renderer;
}

const RenderingChoice& rendering_choice() {
    // A function-local static is initialised once even if threads race for it, so the probe and
    // the printed line happen a single time and later calls return the same object.
    static const RenderingChoice choice = [] {
        const char* forced = std::getenv("BRINDLECAST_COMPOSITING");
        const std::string f = forced ? lower(forced) : "";
        // A forced path needs no GL of its own: do not load a driver only to ignore it.
        RenderingChoice c = choose_compositing(
            forced ? forced : "", f == "on" || f == "off" ? std::nullopt : gl_renderer());
        std::fprintf(stderr, "window rendering: %s\n", c.why.c_str());
        return c;
    }();
    return choice;
}

} // namespace platform::shell::detail
