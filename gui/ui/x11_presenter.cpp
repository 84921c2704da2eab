/*
 * Shows frames held in main memory in an X11 window, through a shared memory segment or plain
 * image requests. open accepts only windows whose pixels are 32-bit blue, green, red and picks the
 * transport. For each frame the caller asks frame for the pixel store, writes its rows at the
 * returned row size, then calls present, which waits until the server has taken the image. A
 * change of size replaces the store, so a span from an earlier frame call must not be kept.
 */
#include "gui/ui/x11_presenter.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "core/util/log.hpp"

namespace zelvik::gui::ui {
namespace {

constexpr std::string_view kUiTarget = "zelvik_gui::ui";

// The largest window side taken (the editor's textures stop at 16384 too).
constexpr std::uint32_t kMaxSide = 16384;

// Errors of the requests made while this is installed are counted instead of ending the program
// (Xlib's default). Only the window's thread talks to the server through this display.
int g_errors = 0;
int count_error(Display*, XErrorEvent*) {
  ++g_errors;
  return 0;
}

// Runs `requests`, waits for the server to answer them, and tells whether none failed.
template <class F>
bool without_errors(Display* display, F&& requests) {
  // Errors of earlier requests arrive now, under the previous handler, and are not counted against
  // these.
  XSync(display, False);
  g_errors = 0;
  const auto previous = XSetErrorHandler(count_error);
  requests();
  // X errors arrive asynchronously, so the answers must be in before the handler is put back.
  XSync(display, False);
  XSetErrorHandler(previous);
  return g_errors == 0;
}

}  // namespace

// The destructor only unmaps our side. Detaching the server needs the display, so release_image
// does that first. A failed shmat leaves -1, not null, and both are skipped.
struct X11Presenter::SharedSegment {
  XShmSegmentInfo info{};
  bool attached = false;
  ~SharedSegment() {
    if (info.shmaddr != nullptr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

std::expected<std::unique_ptr<X11Presenter>, std::string> X11Presenter::open(
    void* sdl_window, bool allow_shared_memory) {
  SDL_SysWMinfo info;
  // SDL reads this version to know which layout of the struct the caller has, so it must be set
  // before the call.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(static_cast<SDL_Window*>(sdl_window), &info) != SDL_TRUE)
    return std::unexpected(std::string("the window system does not name the window"));
  if (info.subsystem != SDL_SYSWM_X11) return std::unexpected(std::string("not an X11 window"));
  Display* display = info.info.x11.display;
  const Window window = info.info.x11.window;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0)
    return std::unexpected(std::string("the window's attributes cannot be read"));
  const Visual* visual = attributes.visual;
  // Pixels go in as the driver's own presentation writes them: a direct-colour visual (what
  // SDL picks on Xvfb) maps them through the window's colour map as it does for the swapchain.
  if (visual == nullptr || (visual->c_class != TrueColor && visual->c_class != DirectColor) ||
      visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff ||
      (attributes.depth != 24 && attributes.depth != 32)) {
    return std::unexpected(fmt::format(
        "the window's visual (class {}, depth {}, masks {:#x} {:#x} {:#x}) is not 8-bit blue, "
        "green, red",
        visual != nullptr ? visual->c_class : -1, attributes.depth,
        visual != nullptr ? visual->red_mask : 0, visual != nullptr ? visual->green_mask : 0,
        visual != nullptr ? visual->blue_mask : 0));
  }
  if (ImageByteOrder(display) != LSBFirst)
    return std::unexpected(std::string("the server keeps pixels in the other byte order"));
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool four_bytes = false;
  for (int i = 0; i < count; ++i) {
    // Depth is not storage size: pixels of depth 24 may be kept in 24 or 32 bits. The row size of
    // width * 4 in frame relies on 32.
    if (formats[i].depth == attributes.depth) four_bytes = formats[i].bits_per_pixel == 32;
  }
  if (formats != nullptr) XFree(formats);
  if (!four_bytes)
    return std::unexpected(std::string("the server does not keep the window's pixels in 32 bits"));

  std::unique_ptr<X11Presenter> presenter(new X11Presenter());
  presenter->display_ = display;
  presenter->window_ = window;
  presenter->visual_ = attributes.visual;
  presenter->depth_ = attributes.depth;
  presenter->gc_ = XCreateGC(display, window, 0, nullptr);
  if (presenter->gc_ == nullptr)
    return std::unexpected(std::string("no graphics context for the window"));
  // The extension being present does not mean the server can attach our memory; that shows only
  // when the first image is made.
  presenter->shared_memory_allowed_ = allow_shared_memory && XShmQueryExtension(display) == True;
  presenter->transport_ =
      presenter->shared_memory_allowed_ ? Transport::SharedMemory : Transport::ImageRequests;
  return presenter;
}

// The display came from SDL's window and is not closed here; only what the presenter made is
// released.
X11Presenter::~X11Presenter() {
  release_image();
  if (gc_ != nullptr) XFreeGC(static_cast<Display*>(display_), static_cast<GC>(gc_));
  if (display_ != nullptr) XSync(static_cast<Display*>(display_), False);
}

void X11Presenter::release_image() {
  Display* display = static_cast<Display*>(display_);
  if (segment_ && segment_->attached) {
    XShmDetach(display, &segment_->info);
    // Waits until the server has let go of the segment before the memory is unmapped below.
    XSync(display, False);
  }
  if (image_ != nullptr) {
    auto* image = static_cast<XImage*>(image_);
    image->data = nullptr;  // the bytes are the segment's or ours, not Xlib's to free
    XDestroyImage(image);
    image_ = nullptr;
  }
  segment_.reset();
  own_bytes_.reset();
  width_ = height_ = 0;
}

bool X11Presenter::make_shared_image(std::uint32_t width, std::uint32_t height) {
  Display* display = static_cast<Display*>(display_);
  auto segment = std::make_unique<SharedSegment>();
  // Made without pixels first, because bytes_per_line is needed to size the segment. The image
  // keeps the address of info, so the segment lives on the heap and stays put when its owner moves
  // into segment_.
  XImage* image = XShmCreateImage(display, static_cast<Visual*>(visual_), unsigned(depth_), ZPixmap,
                                  nullptr, &segment->info, width, height);
  if (image == nullptr) return false;
  const std::size_t bytes = std::size_t(image->bytes_per_line) * height;
  segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment->info.shmid >= 0) {
    segment->info.shmaddr = static_cast<char*>(shmat(segment->info.shmid, nullptr, 0));
    // The server only reads the pixels; we write them.
    segment->info.readOnly = True;
    const bool mapped = segment->info.shmaddr != reinterpret_cast<char*>(-1);
    // A server on another machine cannot attach it.
    segment->attached =
        mapped && without_errors(display, [&] { XShmAttach(display, &segment->info); });
    // Gone with the last detach, also when the program ends without one.
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
  }
  // Covers a failure of any step above. The segment's destructor unmaps whatever was mapped, and
  // frame then switches transport.
  if (!segment->attached) {
    image->data = nullptr;
    XDestroyImage(image);
    return false;
  }
  image->data = segment->info.shmaddr;
  image_ = image;
  segment_ = std::move(segment);
  return true;
}

std::expected<X11Presenter::Frame, std::string> X11Presenter::frame(std::uint32_t width,
                                                                    std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return std::unexpected(std::string("the window's size is out of range"));
  // The image is reused while the size stays the same, so a steady window allocates nothing per
  // frame.
  if (image_ == nullptr || width != width_ || height != height_) {
    release_image();
    if (transport_ == Transport::SharedMemory && !make_shared_image(width, height)) {
      core::log_info(kUiTarget,
                     "The X server takes no shared image of {} x {}; frames go as image requests",
                     width, height);
      // Stays so for the presenter's life: later sizes do not try shared memory again. The next
      // test is a separate if, so this same call still delivers a frame.
      transport_ = Transport::ImageRequests;
    }
    if (transport_ == Transport::ImageRequests) {
      // For a 1520 x 920 window this is 6080 bytes a row and 5,593,600 in all.
      const std::size_t row = std::size_t(width) * 4;
      own_bytes_ = std::make_unique<std::byte[]>(row * height);
      XImage* image = XCreateImage(
          static_cast<Display*>(display_), static_cast<Visual*>(visual_), unsigned(depth_), ZPixmap,
          0, reinterpret_cast<char*>(own_bytes_.get()), width, height, 32, int(row));
      // release_image has already cleared image_ and the size, so the next call starts afresh.
      if (image == nullptr) {
        own_bytes_.reset();
        return std::unexpected(std::string("no image of the window's size"));
      }
      image_ = image;
    }
    width_ = width;
    height_ = height;
  }
  auto* image = static_cast<XImage*>(image_);
  // Taken from the image, since Xlib chose the row size of a shared one.
  const std::size_t row = std::size_t(image->bytes_per_line);
  return Frame{{reinterpret_cast<std::byte*>(image->data), row * height_}, row};
}

void X11Presenter::present() {
  if (image_ == nullptr) return;
  Display* display = static_cast<Display*>(display_);
  auto* image = static_cast<XImage*>(image_);
  if (transport_ == Transport::SharedMemory) {
    // The last argument asks for no completion event; the XSync below does the waiting.
    XShmPutImage(display, window_, static_cast<GC>(gc_), image, 0, 0, 0, 0, width_, height_, False);
  } else {
    XPutImage(display, window_, static_cast<GC>(gc_), image, 0, 0, 0, 0, width_, height_);
  }
  // The answer comes once the server has copied the image: the store is free again, and frames
  // never pile up in the connection.
  XSync(display, False);
}

}  // namespace zelvik::gui::ui
