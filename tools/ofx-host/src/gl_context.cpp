/*
 * Gives overlay tests a place to draw without a real screen. XvfbServer starts a virtual X server
 * as a child process and learns its display number through a pipe; GlContext opens that display
 * and makes a pixel buffer with a GLX context on it; draw_overlay_in makes the context current,
 * runs the overlay's draw action and collects the pixels. The server has to outlive the contexts
 * opened on its display. X protocol errors are counted in one process-wide counter, which
 * GlContext::create compares before and after its work.
 */
#include "tools/ofx-host/src/gl_context.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace zelvik::ofx_host {

namespace {

// Bounds the whole wait for the display number, not each single poll.
constexpr auto kXvfbStartTimeout = std::chrono::seconds(20);

std::unexpected<HostError> error(std::string message) {
  return std::unexpected(HostError{std::move(message)});
}

// Xlib's own handler ends the process at the first protocol error; a test should fail instead.
std::atomic<int> g_x_errors{0};
// Returning lets Xlib carry on after the error. The request that failed is only noticed by
// comparing the counter, as GlContext::create does.
int record_x_error(Display*, XErrorEvent*) {
  g_x_errors.fetch_add(1);
  return 0;
}

// Asks the child to end and waits until it has, so no zombie is left. The guard matters because
// kill treats 0 and negative ids as groups of processes: the initial pid_ of -1 would signal every
// process the user may signal.
void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // A signal arriving in this process interrupts waitpid without the child having ended, so the
  // wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Tries each PATH directory in order and returns the first Xvfb that this user may execute. When
// PATH is unset, the usual system directories are searched.
std::optional<std::string> find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    // On the last entry colon is npos, and substr then takes all that remains, so the final
    // directory is tried before the loop gives up.
    const std::string_view dir = rest.substr(0, colon);
    // Empty entries are passed over: "/a::/b" tries /a/Xvfb and then /b/Xvfb.
    if (!dir.empty()) {
      const std::string candidate = std::string(dir) + "/Xvfb";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// ---- Xvfb ---------------------------------------------------------------------------------------

std::expected<std::unique_ptr<XvfbServer>, HostError> XvfbServer::start(
    const std::string& program) {
  // Xvfb picks a free display number itself and writes it to the descriptor it is given.
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the child, which is left with the copy made
  // at kChildFd.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return error("cannot create a pipe for Xvfb");
  const int read_end = pipe_fds[0];
  const int write_end = pipe_fds[1];
  constexpr int kChildFd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end, kChildFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {program,     "-displayfd", std::to_string(kChildFd),
                                   "-screen",   "0",          "64x64x24",
                                   "-nolisten", "tcp",        "-terminate"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_end);
  if (rc != 0) {
    ::close(read_end);
    return error("cannot start " + program);
  }
  // The object takes the child over before anything else can fail, so each error return below runs
  // the destructor, which stops and reaps it.
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->pid_ = pid;

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kXvfbStartTimeout;
  // The number may come in pieces, for instance "1" and then "7\n", so reading goes on until the
  // closing newline.
  while (number.empty() || number.back() != '\n') {
    // The time left is worked out afresh on each pass, so interruptions and partial reads do not
    // stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_end, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[32];
    const ssize_t n = ::read(read_end, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes is the end of the pipe. It can only be seen because the parent closed its
    // own write end after the spawn.
    if (n <= 0) break;  // Xvfb ended without naming a display
    number.append(buffer, static_cast<std::size_t>(n));
    if (number.size() > 16) break;
  }
  ::close(read_end);
  // The shortest valid answer is one digit and a newline. "17\n" passes and becomes ":17"; a lone
  // newline, a cut-off number or other text is refused.
  if (number.size() < 2 || number.back() != '\n' ||
      number.find_first_not_of("0123456789\n") != std::string::npos)
    return error("Xvfb did not report a display number");
  number.pop_back();
  server->display_ = ":" + number;
  // With -terminate the server ends when its last client leaves: this connection lives as long
  // as the test process, so a test that dies leaves no server behind.
  server->keeper_ = ::XOpenDisplay(server->display_.c_str());
  if (server->keeper_ == nullptr) return error("cannot connect to Xvfb on " + server->display_);
  return server;
}

// Closing the keeper may already end the server, since it was started with -terminate. stop_child
// is needed all the same to reap the process, and it ends a server that still has clients.
XvfbServer::~XvfbServer() {
  if (keeper_ != nullptr) ::XCloseDisplay(static_cast<Display*>(keeper_));
  stop_child(pid_);
}

// ---- GLX context --------------------------------------------------------------------------------

struct GlContext::Impl {
  Display* display = nullptr;
  GLXPbuffer pbuffer = 0;
  GLXContext context = nullptr;
};

// Each step stores its result in the object at once, so an early error return frees what exists so
// far. On success no context is current, and the caller has to call make_current before drawing.
std::expected<std::unique_ptr<GlContext>, HostError> GlContext::create(const std::string& display,
                                                                       int width, int height) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096)
    return error("GL context size out of range");
  std::unique_ptr<GlContext> c(new GlContext());
  c->impl_ = std::make_unique<Impl>();
  c->width_ = width;
  c->height_ = height;
  Impl& g = *c->impl_;
  ::XSetErrorHandler(&record_x_error);
  const int errors_before = g_x_errors.load();
  g.display = ::XOpenDisplay(display.c_str());
  if (g.display == nullptr) return error("cannot open X display " + display);
  const int attributes[] = {GLX_DRAWABLE_TYPE,
                            GLX_PBUFFER_BIT,
                            GLX_RENDER_TYPE,
                            GLX_RGBA_BIT,
                            GLX_RED_SIZE,
                            8,
                            GLX_GREEN_SIZE,
                            8,
                            GLX_BLUE_SIZE,
                            8,
                            None};
  int count = 0;
  GLXFBConfig* configs =
      ::glXChooseFBConfig(g.display, DefaultScreen(g.display), attributes, &count);
  if (configs == nullptr || count == 0) {
    if (configs != nullptr) ::XFree(configs);
    return error("the X server offers no GLX pixel buffer configuration");
  }
  // The configurations come sorted with the best match first. The handle is copied out before the
  // array that holds it is freed.
  const GLXFBConfig config = configs[0];
  ::XFree(configs);
  const int pbuffer_attributes[] = {GLX_PBUFFER_WIDTH, width, GLX_PBUFFER_HEIGHT, height, None};
  g.pbuffer = ::glXCreatePbuffer(g.display, config, pbuffer_attributes);
  if (g.pbuffer == 0) return error("cannot create a GLX pixel buffer");
  g.context = ::glXCreateNewContext(g.display, config, GLX_RGBA_TYPE, nullptr, True);
  if (g.context == nullptr) return error("cannot create a GLX context");
  // The viewport and matrix calls that follow act on the current context. They make one unit equal
  // one pixel, with (0, 0) at the bottom left and (width, height) at the top right.
  if (!c->make_current()) return error("cannot make the GLX context current");
  ::glViewport(0, 0, width, height);
  ::glMatrixMode(GL_PROJECTION);
  ::glLoadIdentity();
  ::glOrtho(0, width, 0, height, -1, 1);
  ::glMatrixMode(GL_MODELVIEW);
  ::glLoadIdentity();
  ::glFinish();
  release_current(*c);
  ::XSync(g.display, False);
  // X errors arrive late, so the XSync above first waits until the server has handled every
  // request. Only then does an unchanged counter show that none was refused.
  if (g_x_errors.load() != errors_before) return error("the X server refused the GLX context");
  return c;
}

// Works on a half-built object too: nothing is freed without a display, and a missing context or
// pixel buffer is skipped. The display is closed last because the other calls need it.
GlContext::~GlContext() {
  if (!impl_ || impl_->display == nullptr) return;
  Impl& g = *impl_;
  // A context that is still current on this thread is released first, as GLX would otherwise put
  // off destroying it.
  if (::glXGetCurrentContext() == g.context) ::glXMakeContextCurrent(g.display, 0, 0, nullptr);
  if (g.context != nullptr) ::glXDestroyContext(g.display, g.context);
  if (g.pbuffer != 0) ::glXDestroyPbuffer(g.display, g.pbuffer);
  ::XCloseDisplay(g.display);
}

bool GlContext::make_current() {
  return ::glXMakeContextCurrent(impl_->display, impl_->pbuffer, impl_->pbuffer, impl_->context) ==
         True;
}

// Only the display of the given context is used, so it need not be the one that is current.
void GlContext::release_current(const GlContext& any) {
  ::glXMakeContextCurrent(any.impl_->display, 0, 0, nullptr);
}

void GlContext::clear() {
  ::glClearColor(0, 0, 0, 1);
  ::glClear(GL_COLOR_BUFFER_BIT);
}

std::vector<std::uint8_t> GlContext::read_rgba() {
  // Widening to size_t comes before the products, so they are not computed in int. A 64 by 64
  // context gives 16384 bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width_) * height_ * 4);
  ::glFinish();
  ::glPixelStorei(GL_PACK_ALIGNMENT, 1);
  ::glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

// An untouched stack has depth 1, so a larger number after a draw means a matrix was pushed and
// not popped. The context must be current.
int GlContext::modelview_stack_depth() {
  GLint depth = 0;
  ::glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
  return depth;
}

// ---- Drawing the overlay ------------------------------------------------------------------------

std::array<std::uint8_t, 4> OverlayDraw::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0, 0};
  // Rows are stored from the bottom up without padding. With width 64, the pixel (3, 2) starts at
  // byte (2 * 64 + 3) * 4 = 524.
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// When the context cannot be made current, the action is not sent and the status stays
// kOfxStatFailed. Otherwise the context is still current on return.
OverlayDraw draw_overlay_in(GlContext& context, Host& host, const OverlayArgs& args) {
  OverlayDraw out;
  out.width = context.width();
  out.height = context.height();
  if (!context.make_current()) return out;
  context.clear();
  out.status = host.overlay_action(kOfxInteractActionDraw, args);
  out.rgba = context.read_rgba();
  out.modelview_stack_depth = context.modelview_stack_depth();
  return out;
}

}  // namespace zelvik::ofx_host
