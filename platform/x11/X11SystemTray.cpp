/*
 * Puts an icon into the desktop's system tray over an X connection of its own. Requests from the
 * owner are posted to the service loop, which alone touches the connection and the icon's window;
 * clicks and docking changes go back through the main loop. Docking finds the tray as the owner of
 * a selection and sends it the window to embed. The icon is kept while no tray is there, so that
 * one arriving later gets it. From then on the server's events drive resizing, drawing and the
 * loss of the tray.
 */
#include "platform/x11/X11SystemTray.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

namespace {

// Goes into the second data field of the message that dock() sends.
constexpr long requestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK
// Asks the embedding tray to map the window; nothing here maps it directly.
constexpr long xembedMapped = 1;  // XEMBED_MAPPED
// What a tray is asked for before it says: the usual panel's icon size.
constexpr int firstSide = 22;

// The picture that fits a side of `side` pixels: the smallest that is not
// smaller, else the largest.
const Image* pictureFor(const std::vector<Image>& pictures, int side) {
    const Image* best = nullptr;
    for (const auto& picture : pictures) {
        if (picture.width <= 0 || picture.height <= 0) continue;
        const bool fits = picture.width >= side && picture.height >= side;
        // For widths 16, 32 and 48 and a side of 22, 16 is taken first, 32 replaces it because it
        // fits, and 48 loses as the larger fit. For a side of 64 none fits and 48 is left. Without
        // a usable picture the result is null, which draw() handles.
        if (!best) {
            best = &picture;
            continue;
        }
        const bool bestFits = best->width >= side && best->height >= side;
        if (fits && (!bestFits || picture.width < best->width)) best = &picture;
        if (!fits && !bestFits && picture.width > best->width) best = &picture;
    }
    return best;
}

}  // namespace

// The state behind the tray object, shared with the tasks queued on the service loop, which keep
// it alive until they have run. It must be owned by a shared_ptr, because tell() takes a weak
// reference to itself.
struct X11SystemTray::Impl : std::enable_shared_from_this<X11SystemTray::Impl> {
    std::shared_ptr<RunLoop> service;
    std::shared_ptr<RunLoop> mainLoop;
    std::function<void(bool)> dockedChanged;  // main thread

    // Service loop only.
    xlib::DisplayPtr display;
    Subscription watch;
    Window root = None;
    Atom selection = None, opcode = None, manager = None, xembedInfo = None, wmName = None, utf8 = None;
    // Empty before show() and after hide(); dock() and draw() do nothing then.
    std::optional<Icon> icon;
    Window window = None;  // the icon's
    Window tray = None;    // the tray it was handed to
    // The last state given to the owner, by show() or by tell(), which reports only a difference
    // from it.
    bool docked = false;
    // The size the tray last gave the window, taken from ConfigureNotify.
    int width = firstSide, height = firstSide;

    Display* d() const { return display.get(); }

    void createWindow() {
        XSetWindowAttributes attributes{};
        // The background follows the parent, so clearing the window in draw() shows the tray's own
        // background behind the see-through pixels.
        attributes.background_pixmap = ParentRelative;
        attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        window = XCreateWindow(d(), root, 0, 0, firstSide, firstSide, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixmap | CWEventMask, &attributes);
        // Xlib takes 32-bit property data as an array of long, even where long has 64 bits.
        const long info[] = {0, xembedMapped};  // XEmbed version, flags
        XChangeProperty(d(), window, xembedInfo, xembedInfo, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(info), 2);
        // The UTF-8 name is passed with its length; XStoreName sets the older WM_NAME for trays
        // that read only that.
        const std::string& title = icon->title;
        XChangeProperty(d(), window, wmName, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        XStoreName(d(), window, title.c_str());
        XClassHint hint{const_cast<char*>("kestrilo"), const_cast<char*>("Kestrilo")};
        XSetClassHint(d(), window, &hint);
        // The size a tray that asks the icon (XEmbed's socket reads these)
        // gives it: a square, as the panel's other icons.
        XSizeHints size{};
        size.flags = PMinSize | PBaseSize;
        size.min_width = size.base_width = firstSide;
        size.min_height = size.base_height = firstSide;
        XSetWMNormalHints(d(), window, &size);
        width = height = firstSide;
    }

    // Hands the icon to the tray that owns the selection now, when there is one.
    bool dock() {
        if (!icon || xlib::lost(d())) return false;
        const Window owner = XGetSelectionOwner(d(), selection);
        if (owner == None) return false;
        // The window outlives a tray that goes away, and the next tray is handed the same one.
        if (window == None) createWindow();
        tray = owner;
        // Its end is the tray going away.
        XSelectInput(d(), tray, StructureNotifyMask);
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = tray;
        message.xclient.message_type = opcode;
        message.xclient.format = 32;
        message.xclient.data.l[0] = CurrentTime;
        message.xclient.data.l[1] = requestDock;
        message.xclient.data.l[2] = static_cast<long>(window);
        // The tray may have gone since its selection was read, and the message then fails. `tray`
        // goes back to None so that a later show() tries again.
        xlib::ErrorTrap trap(d());
        XSendEvent(d(), tray, False, NoEventMask, &message);
        if (trap.failed()) {
            tray = None;
            return false;
        }
        // True means that the request was sent, not that the tray has embedded the window yet.
        return true;
    }

    void tell(bool now) {
        if (now == docked) return;
        docked = now;
        // The handler belongs to the main thread. The weak reference drops a report that is still
        // queued when the tray object's state is gone.
        mainLoop->perform([weak = weak_from_this(), now] {
            auto self = weak.lock();
            if (self && self->dockedChanged) self->dockedChanged(now);
        });
    }

    // Forgets the tray too, so the next show() docks a new window. On a lost connection only the
    // variables are reset. The flush matters because no later request may come to carry the
    // destroy to the server.
    void destroyWindow() {
        if (window != None && !xlib::lost(d())) {
            XDestroyWindow(d(), window);
            XFlush(d());
        }
        window = None;
        tray = None;
    }

    void draw() {
        if (window == None || !icon || xlib::lost(d())) return;
        // At least 1, since the side is a divisor below.
        const int side = std::max(1, std::min(width, height));
        const Image* picture = pictureFor(icon->pictures, side);
        XClearWindow(d(), window);
        const int screen = DefaultScreen(d());
        Visual* visual = DefaultVisual(d(), screen);
        const int depth = DefaultDepth(d(), screen);
        // The 8-bit channels are only shifted into place, which needs a TrueColor visual with room
        // for them. Otherwise the window stays cleared.
        if (!picture || visual->c_class != TrueColor || depth < 24) {
            XFlush(d());
            return;
        }
        // Scaled to the side, nearest pixel; the see-through part is the
        // tray's background (a clip mask of the opaque half).
        const int bytesPerRow = (side + 7) / 8;
        std::vector<char> mask(static_cast<std::size_t>(bytesPerRow * side), 0);
        XImage* image = XCreateImage(d(), visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                     static_cast<unsigned>(side), static_cast<unsigned>(side), 32, 0);
        if (!image) return;
        // The pixels must come from the malloc family, because XDestroyImage releases them with
        // free.
        image->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(image->bytes_per_line) * side, 1));
        // Counts the zero bits below a channel's mask, which is how far its byte moves left: 16
        // for 0xff0000, 8 for 0xff00.
        const auto shift = [](unsigned long colourMask) {
            int bits = 0;
            while (colourMask && !(colourMask & 1)) {
                colourMask >>= 1;
                ++bits;
            }
            return bits;
        };
        const int red = shift(visual->red_mask), green = shift(visual->green_mask), blue = shift(visual->blue_mask);
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                // Integer division picks the source pixel: for a 32-pixel picture at side 22, x =
                // 21 reads column 21 * 32 / 22 = 30. Both axes scale separately, so a picture that
                // isn't square is stretched to one.
                const int sx = x * picture->width / side, sy = y * picture->height / side;
                const auto* p = &picture->rgba[static_cast<std::size_t>((sy * picture->width + sx) * 4)];
                // A pixel is either drawn in full or left out: below half opacity its mask bit
                // stays 0.
                if (p[3] < 128) continue;
                XPutPixel(image, x, y,
                          (static_cast<unsigned long>(p[0]) << red) | (static_cast<unsigned long>(p[1]) << green) |
                              (static_cast<unsigned long>(p[2]) << blue));
                // X bitmap data has its leftmost pixel in the lowest bit: x = 10 sets bit 2 of the
                // row's byte 1.
                mask[static_cast<std::size_t>(y * bytesPerRow + x / 8)] |= static_cast<char>(1 << (x % 8));
            }
        }
        // Centres the square: in a window of 30 by 22 the side is 22, left is 4 and top is 0.
        const int left = (width - side) / 2, top = (height - side) / 2;
        Pixmap clip = XCreateBitmapFromData(d(), window, mask.data(), static_cast<unsigned>(side),
                                            static_cast<unsigned>(side));
        GC gc = XCreateGC(d(), window, 0, nullptr);
        XSetClipMask(d(), gc, clip);
        // The mask has to move with the picture, or it would cut from the window's corner.
        XSetClipOrigin(d(), gc, left, top);
        XPutImage(d(), window, gc, image, 0, 0, left, top, static_cast<unsigned>(side), static_cast<unsigned>(side));
        XFreeGC(d(), gc);
        XFreePixmap(d(), clip);
        XDestroyImage(image);
        XFlush(d());
    }

    // Empties the whole queue, because events Xlib has already read no longer make the descriptor
    // readable. XPending is asked first, as XNextEvent would block without an event. A lost
    // connection ends the watch.
    void drain() {
        while (!xlib::lost(d()) && XPending(d()) > 0) {
            XEvent event;
            XNextEvent(d(), &event);
            handle(event);
        }
        if (xlib::lost(d())) watch.cancel();
    }

    // Reacts to events of three windows: the root (a tray arriving), the tray (its end) and the
    // icon's own. Being docked changes here only through tell(), so the owner hears of it.
    void handle(const XEvent& event) {
        switch (event.type) {
            case ClientMessage:
                // A tray has come (again): the icon goes to it.
                if (event.xclient.window == root && event.xclient.message_type == manager &&
                    static_cast<Atom>(event.xclient.data.l[1]) == selection && icon)
                    tell(dock());
                break;
            case DestroyNotify:
                if (event.xdestroywindow.window == tray && tray != None) {
                    // The window and icon stay, ready for the next tray's announcement.
                    tray = None;
                    tell(false);
                }
                break;
            case ReparentNotify:
                // A tray that ends hands the window back to the root, which
                // would show it there.
                if (event.xreparent.window == window && event.xreparent.parent == root)
                    XUnmapWindow(d(), window);
                break;
            case ConfigureNotify:
                if (event.xconfigure.window == window) {
                    width = event.xconfigure.width;
                    height = event.xconfigure.height;
                    draw();
                }
                break;
            case Expose:
                // Exposures come in runs with a falling count; drawing at the last one paints the
                // whole window once.
                if (event.xexpose.window == window && event.xexpose.count == 0) draw();
                break;
            case ButtonRelease:
                // The callback runs on the main loop, whichever button was released.
                if (event.xbutton.window == window && icon && icon->clicked) mainLoop->perform(icon->clicked);
                break;
            default: break;
        }
    }
};

std::expected<std::unique_ptr<X11SystemTray>, Error> X11SystemTray::open(const std::string& display,
                                                                        std::shared_ptr<RunLoop> service,
                                                                        std::shared_ptr<RunLoop> mainLoop) {
    auto impl = std::make_shared<Impl>();
    impl->service = std::move(service);
    impl->mainLoop = std::move(mainLoop);
    impl->display = xlib::open(display);
    if (!impl->display) return fail("x11 system tray: cannot open the display " + display);
    Display* d = impl->d();
    impl->root = DefaultRootWindow(d);
    // Each screen has a tray selection of its own, such as _NET_SYSTEM_TRAY_S0 for screen 0.
    impl->selection = xlib::atom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d))).c_str());
    impl->opcode = xlib::atom(d, "_NET_SYSTEM_TRAY_OPCODE");
    impl->manager = xlib::atom(d, "MANAGER");
    impl->xembedInfo = xlib::atom(d, "_XEMBED_INFO");
    impl->wmName = xlib::atom(d, "_NET_WM_NAME");
    impl->utf8 = xlib::atom(d, "UTF8_STRING");
    // A tray that comes announces itself to the root's structure listeners.
    XSelectInput(d, impl->root, StructureNotifyMask);
    // Once this returns the server has the root's event selection, so a tray that arrives after
    // open() is noticed.
    XSync(d, False);
    // The watch is a member of Impl, so a strong reference in its callback would keep Impl alive
    // through itself.
    std::weak_ptr<Impl> weak = impl;
    impl->watch = impl->service->watch(ConnectionNumber(d), POLLIN, [weak](short revents) {
        auto self = weak.lock();
        if (!self) return;
        if (revents & (POLLHUP | POLLERR)) {
            self->watch.cancel();
            return;
        }
        self->drain();
    });
    return std::unique_ptr<X11SystemTray>(new X11SystemTray(std::move(impl)));
}

X11SystemTray::X11SystemTray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11SystemTray::~X11SystemTray() {
    // The window goes with the connection; the service loop lets go of it.
    std::promise<void> done;
    auto finished = done.get_future();
    // The task refers to the local promise, so the destructor must wait until it has run. If the
    // loop refuses the task, nothing would ever fulfil the promise, and the wait is skipped.
    if (impl_->service->perform([impl = impl_, &done] {
            impl->watch.cancel();
            impl->destroyWindow();
            done.set_value();
        }))
        finished.wait();
}

// Blocks until the service loop has answered whether the icon was handed to a tray. On false from
// a missing tray the icon is still stored, and a later tray gets it.
bool X11SystemTray::show(Icon icon) {
    std::promise<bool> docked;
    auto answer = docked.get_future();
    if (!impl_->service->perform([impl = impl_, icon = std::move(icon), &docked]() mutable {
            impl->icon = std::move(icon);
            // An icon already with a tray isn't docked again. The state is set directly, without
            // tell(), because the caller learns it from the return value.
            const bool now = impl->tray != None || impl->dock();
            impl->docked = now;
            docked.set_value(now);
        }))
        return false;
    return answer.get();
}

// Returns without waiting and doesn't call the docking handler. Dropping the icon also keeps a
// tray that arrives later from being handed one.
void X11SystemTray::hide() {
    impl_->service->perform([impl = impl_] {
        impl->icon.reset();
        impl->docked = false;
        impl->destroyWindow();
    });
}

// Call this on the main thread: the tasks queued by tell() read the handler there, without a lock.
void X11SystemTray::onDockedChanged(std::function<void(bool docked)> handler) { impl_->dockedChanged = std::move(handler); }

}  // namespace kestrilo::platform
