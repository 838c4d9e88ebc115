// The X11 backend of top-level windows, on plain xcb: one connection per shown
// window, its descriptor watched by the thread's message queue, so the modal loop
// that waits for the dialog also serves everything else of the thread. The window
// shows the top level's raster (put in strips below the request limit), and turns
// pointer, key and close events into the window messages the widgets handle.
// Needs a TrueColor visual of depth 24 in 32-bit pixels (what Xvfb and every
// desktop server offer); otherwise OpenDisplayWindow gives null and the dialog goes
// to the dialog hook. CDisplayCheck says beforehand why a set $DISPLAY cannot show one.
#include "platform/window/display.h"

#include "platform/loop/message_queue.h"

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// X keysym numbers. VirtualKey compares them with the first symbol of a pressed key; for space
// that symbol equals the character code.
constexpr std::uint32_t kKeyReturn = 0xFF0D;
constexpr std::uint32_t kKeyPadEnter = 0xFF8D;
constexpr std::uint32_t kKeyEscape = 0xFF1B;
constexpr std::uint32_t kKeySpace = 0x0020;
constexpr std::uint16_t kGlyphLeftPtr = 68;  // XC_left_ptr of the cursor font

// 24-bit TrueColor in 32-bit pixels, red in the high byte: the raster's own layout.
bool ShowsTheRaster(const xcb_setup_t* setup, const xcb_screen_t* screen)
{
    // Depth alone does not settle the memory layout: a server may pack depth 24 into 24 bits, and
    // Present sends four bytes for each pixel.
    bool pixelsFit = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth)
            pixelsFit = it.data->bits_per_pixel == 32;
    }
    // Only the root visual counts, because Open creates the window with it. With any other masks
    // the raster's colour bytes would land in the wrong channels.
    bool visualFits = false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen->root_visual)
                visualFits = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
                             v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
        }
    }
    return screen->root_depth == 24 && pixelsFit && visualFits;
}

// A connection to the X server of $DISPLAY and the screen it names; null (and why in
// `problem`) when $DISPLAY is unset or empty, the server cannot be reached or has no
// such screen. The caller disconnects.
xcb_connection_t* ConnectToDisplay(xcb_screen_t*& screen, std::string& problem)
{
    screen = nullptr;
    const char* display = std::getenv("DISPLAY");
    // Leaves problem untouched, so an unset or empty variable gives null without a message.
    if (!display || !*display)
        return nullptr;
    int screenNumber = 0;
    xcb_connection_t* c = nullptr;
    {
        // xcb_connect reads the authority file through libXau, whose file name lives
        // in a static buffer: two threads connecting at once would share it.
        static std::mutex connectMutex;
        std::lock_guard lock(connectMutex);
        c = xcb_connect(display, &screenNumber);
    }
    // xcb_connect returns a connection object even when it fails, so the error has to be asked for
    // and the object still released.
    if (const int error = xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        problem = error == XCB_CONN_CLOSED_INVALID_SCREEN
                      ? std::string("display ") + display + " has no screen " + std::to_string(screenNumber)
                      : std::string("cannot open display ") + display;
        return nullptr;
    }
    // The setup lists the screens in order without numbering them, so they are counted here: for
    // display ":0.1" screenNumber is 1 and the second entry is taken.
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
        if (i == screenNumber)
            screen = it.data;
    }
    if (!screen) {
        xcb_disconnect(c);
        problem = std::string("display ") + display + " has no screen " + std::to_string(screenNumber);
        return nullptr;
    }
    return c;
}

xcb_atom_t Intern(xcb_connection_t* c, const char* name)
{
    // Sends the request and waits for its answer, one round trip per name. The 0 makes the server
    // create an atom it does not know yet. A failed request gives no reply and ends as
    // XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Owns the connection from construction on and borrows the top level. Open has to succeed before
// events arrive; until then the zero ids and m_watching tell the destructor and Present what
// exists. Handlers may destroy this object while one of its methods is still running, which is
// what m_alive is for.
class CX11Window final : public CWindowBackend {
public:
    CX11Window(CGuiWnd& top, xcb_connection_t* c, xcb_screen_t* screen) : m_top(top), m_c(c), m_screen(screen) {}
    ~CX11Window() override;

    bool Open(const std::string& title);
    void Present(const RECT& dirty) override;

private:
    void OnReadable();
    void Handle(const xcb_generic_event_t* event);
    void LoadKeyboardMap();
    UINT VirtualKey(xcb_keycode_t code) const;
    void ShowCursor(HCURSOR cursor);
    xcb_cursor_t MakeCursor(HCURSOR cursor);
    void SetProperties(const std::string& title, int width, int height);

    CGuiWnd& m_top;
    xcb_connection_t* m_c;
    xcb_screen_t* m_screen;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    int m_fd = -1;
    bool m_watching = false;
    // True when the server's image byte order differs from this machine's.
    bool m_swapBytes = false;
    xcb_atom_t m_wmProtocols = 0;
    xcb_atom_t m_wmDelete = 0;
    xcb_keycode_t m_minKeycode = 0;
    // Zero until the keyboard map has been read, which makes VirtualKey answer 0 for every key.
    int m_symsPerCode = 0;
    // One row of m_symsPerCode symbols for each keycode, starting at m_minKeycode.
    std::vector<std::uint32_t> m_keysyms;
    // Server cursors already made, by handle. They are kept until the destructor, so showing one
    // again costs no upload.
    std::map<HCURSOR, xcb_cursor_t> m_cursors;
    HCURSOR m_shownCursor = nullptr;
    CursorSink m_previousSink;
    // Set to false by the destructor. The watch callback holds it weakly and OnReadable holds a
    // copy, so both can tell that the window is gone without touching a member.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Also runs after an Open that stopped halfway, so the watch, the graphics context and the window
// are each released only if they exist. The watch goes before the disconnect, which closes the
// descriptor it refers to.
CX11Window::~CX11Window()
{
    *m_alive = false;
    SetCursorSink(std::move(m_previousSink));
    if (m_watching)
        CMessageQueue::Current().RemoveWatch(m_fd);
    for (const auto& [cursor, id] : m_cursors)
        xcb_free_cursor(m_c, id);
    if (m_gc)
        xcb_free_gc(m_c, m_gc);
    if (m_window)
        xcb_destroy_window(m_c, m_window);
    xcb_flush(m_c);
    xcb_disconnect(m_c);
}

// Order matters: the visual is checked before anything is created, the cursor needs m_window, and
// the properties are set before mapping so that a window manager finds them when it first handles
// the window. On false the destructor cleans up what was made.
bool CX11Window::Open(const std::string& title)
{
    const xcb_setup_t* setup = xcb_get_setup(m_c);
    if (!ShowsTheRaster(setup, m_screen))
        return false;
    const bool littleEndian = std::endian::native == std::endian::little;
    // A little-endian machine with an LSB-first server compares true with true and does not swap;
    // with an MSB-first server it compares false with true and swaps.
    m_swapBytes = (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != littleEndian;

    RECT client;
    m_top.GetClientRect(&client);
    const int width = client.Width();
    const int height = client.Height();
    // Centred on the screen: width 400 on 1920 pixels gives x = 760. A window larger than the
    // screen starts at 0, so its top left corner stays visible.
    const int x = std::max(0, (m_screen->width_in_pixels - width) / 2);
    const int y = std::max(0, (m_screen->height_in_pixels - height) / 2);

    m_window = xcb_generate_id(m_c);
    // The values must follow the order of the mask bits, background before event mask. Structure
    // events are asked for because the map notice is what triggers taking the focus.
    const std::uint32_t values[] = {
        m_screen->white_pixel,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY,
    };
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    m_gc = xcb_generate_id(m_c);
    xcb_create_gc(m_c, m_gc, m_window, 0, nullptr);
    SetProperties(title, width, height);
    LoadKeyboardMap();
    ShowCursor(LoadStandardCursor(IDC_ARROW));
    xcb_map_window(m_c, m_window);
    xcb_flush(m_c);
    // Requests are answered asynchronously, so this notices a lost connection but not the refusal
    // of a single request.
    if (xcb_connection_has_error(m_c))
        return false;

    m_fd = xcb_get_file_descriptor(m_c);
    std::weak_ptr<bool> alive = m_alive;
    // The weak pointer is checked before this is used, so a callback that runs after the
    // destructor does nothing.
    CMessageQueue::Current().SetWatch(m_fd, POLLIN, [this, alive](short) {
        if (auto a = alive.lock(); a && *a)
            OnReadable();
    });
    m_watching = true;
    m_previousSink = SetCursorSink([this](HCURSOR cursor) { ShowCursor(cursor); });
    return true;
}

// Runs before the window is mapped, and fills the two atoms by which Handle recognises a close
// request.
void CX11Window::SetProperties(const std::string& title, int width, int height)
{
    const xcb_atom_t utf8 = Intern(m_c, "UTF8_STRING");
    const xcb_atom_t netName = Intern(m_c, "_NET_WM_NAME");
    m_wmProtocols = Intern(m_c, "WM_PROTOCOLS");
    m_wmDelete = Intern(m_c, "WM_DELETE_WINDOW");
    const xcb_atom_t motifHints = Intern(m_c, "_MOTIF_WM_HINTS");
    const xcb_atom_t windowType = Intern(m_c, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t typeDialog = Intern(m_c, "_NET_WM_WINDOW_TYPE_DIALOG");
    const auto len = static_cast<std::uint32_t>(title.size());
    // The title is stored twice: in the old property for simple window managers, and as UTF-8 in
    // the one that newer ones prefer.
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, len, title.data());
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, netName, utf8, 8, len, title.data());
    static const char wmClass[] = "vexlo\0Vexlo";
    // The property holds two strings, instance and class, each ended by a zero byte. sizeof counts
    // the last zero too, giving 12 bytes.
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wmClass, wmClass);
    // Announces that the window handles closing itself. Without it a window manager would
    // typically cut the connection instead of sending the message that becomes WM_CLOSE.
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, m_wmProtocols, XCB_ATOM_ATOM, 32, 1, &m_wmDelete);
    // Fixed size: minimum and maximum are the dialog's (flags PPosition, PMinSize, PMaxSize).
    std::uint32_t sizeHints[18] = {};
    sizeHints[0] = 4 | 16 | 32;
    // Words 5 and 6 are the minimum width and height, 7 and 8 the maximum. A 400 by 300 window
    // gets 400, 300, 400, 300.
    sizeHints[5] = sizeHints[7] = static_cast<std::uint32_t>(width);
    sizeHints[6] = sizeHints[8] = static_cast<std::uint32_t>(height);
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                        18, sizeHints);
    // The dialog has no caption: ask for a border only (decorations flag, MWM_DECOR_BORDER).
    const std::uint32_t motif[5] = {2, 0, 2, 0, 0};
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, motifHints, motifHints, 32, 5, motif);
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, windowType, XCB_ATOM_ATOM, 32, 1, &typeDialog);
    // WM_HINTS: input (flag 1) true, so that a window manager gives it the keyboard.
    const std::uint32_t wmHints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, wmHints);
}

void CX11Window::LoadKeyboardMap()
{
    const xcb_setup_t* setup = xcb_get_setup(m_c);
    m_minKeycode = setup->min_keycode;
    // Both ends count, hence the 1: keycodes 8 to 255 make 248. The protocol has no keycode below
    // 8, so the count fits in a byte.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(m_c, xcb_get_keyboard_mapping(m_c, m_minKeycode, count), nullptr);
    if (!reply)
        return;
    m_symsPerCode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    m_keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
}

// Looks only at the first symbol of the key's row, the one without modifiers. With lowest keycode
// 8 and 7 symbols per key, keycode 36 reads entry 28 * 7 = 196. Returns 0 for a key the widgets
// have no use for, and Handle then drops it.
UINT CX11Window::VirtualKey(xcb_keycode_t code) const
{
    if (m_symsPerCode == 0 || code < m_minKeycode)
        return 0;
    const std::size_t index = static_cast<std::size_t>(code - m_minKeycode) * m_symsPerCode;
    if (index >= m_keysyms.size())
        return 0;
    switch (m_keysyms[index]) {
    case kKeyReturn:
    case kKeyPadEnter: return VK_RETURN;
    case kKeyEscape: return VK_ESCAPE;
    case kKeySpace: return VK_SPACE;
    default: return 0;
    }
}

void CX11Window::Present(const RECT& dirty)
{
    CBitmap& raster = m_top.GetRaster();
    // Row and column indexes below go straight into the raster, so the rectangle is cut to its
    // size first.
    const RECT area = IntersectRects(dirty, RECT{0, 0, raster.Width(), raster.Height()});
    if (area.IsRectEmpty() || !m_window)
        return;
    raster.Flush();
    const std::size_t rowBytes = static_cast<std::size_t>(area.Width()) * 4;
    // Room for the request header below the server's limit (counted in 4-byte units).
    const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(m_c)) * 4 - 64;
    // With a limit of 65535 units there are 262076 bytes for pixels, so an area 500 wide (2000
    // bytes a row) goes out 131 rows at a time. At least one row is taken, or the loop would not
    // advance.
    const int rowsPerRequest = static_cast<int>(std::max<std::size_t>(1, limit / rowBytes));
    std::vector<std::uint32_t> strip;
    for (LONG top = area.top; top < area.bottom; top += rowsPerRequest) {
        const int rows = static_cast<int>(std::min<LONG>(rowsPerRequest, area.bottom - top));
        strip.clear();
        for (int r = 0; r < rows; ++r) {
            const std::uint32_t* row = raster.Row(top + r);
            // The image request has no stride, so the rows of the area must lie next to each
            // other. Four-byte pixels need no padding at the row ends.
            strip.insert(strip.end(), row + area.left, row + area.right);
        }
        // Swaps the copy; the raster itself keeps this machine's byte order.
        if (m_swapBytes) {
            for (std::uint32_t& p : strip)
                p = __builtin_bswap32(p);
        }
        xcb_put_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_window, m_gc, static_cast<std::uint16_t>(area.Width()),
                      static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(area.left),
                      static_cast<std::int16_t>(top), 0, 24, static_cast<std::uint32_t>(strip.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(strip.data()));
    }
    // xcb only buffers requests; without the flush the picture could wait until something else is
    // sent.
    xcb_flush(m_c);
}

// Empties the whole event queue on each call, because events xcb has already read no longer make
// the descriptor readable and would otherwise wait for the next traffic.
void CX11Window::OnReadable()
{
    // Keeps the flag itself alive: Handle can destroy this object, and the member m_alive with it.
    std::shared_ptr<bool> alive = m_alive;
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
        Handle(event);
        std::free(event);
        if (!*alive)
            return;  // a handler closed the window
    }
    // The watch is removed first, since a dead connection stays readable and would wake the loop
    // endlessly. Clearing m_watching keeps the destructor from removing it again. WM_CLOSE comes
    // last because it may destroy this object.
    if (xcb_connection_has_error(m_c)) {
        // The server went away: nothing can show the dialog any more.
        CMessageQueue::Current().RemoveWatch(m_fd);
        m_watching = false;
        m_top.SendMessage(WM_CLOSE);
        return;
    }
    // Sends what the handlers left in the buffer, such as the focus request of the map notice.
    xcb_flush(m_c);
}

// Translates one event. Mouse, key and close messages can end in the destruction of this object,
// so no case touches a member after delivering one.
void CX11Window::Handle(const xcb_generic_event_t* event)
{
    // The top bit marks events sent by another client, as close requests are. Masking it turns 161
    // into 33, a client message. Errors arrive as type 0 and fall to the default.
    switch (event->response_type & 0x7F) {
    case XCB_EXPOSE: {
        const auto* e = reinterpret_cast<const xcb_expose_event_t*>(event);
        // The raster still holds the picture, so an uncovered part is copied again without any
        // widget painting.
        Present(RECT{e->x, e->y, e->x + e->width, e->y + e->height});
        break;
    }
    case XCB_MAP_NOTIFY:
        // The server refuses the focus to a window that is not viewable, so this waits for the map
        // notice instead of following the map request in Open.
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        break;
    case XCB_MOTION_NOTIFY: {
        // While a button is held the server keeps sending motion to this window even outside it,
        // so the point can be negative or beyond the client area.
        const auto* e = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
        m_top.DeliverMouse(WM_MOUSEMOVE, POINT{e->event_x, e->event_y},
                           (e->state & XCB_BUTTON_MASK_1) ? MK_LBUTTON : 0);
        break;
    }
    case XCB_BUTTON_PRESS: {
        const auto* e = reinterpret_cast<const xcb_button_press_event_t*>(event);
        // Button 1 is the left one. The wheel also arrives as button presses, with other numbers,
        // and is ignored.
        if (e->detail == 1)
            m_top.DeliverMouse(WM_LBUTTONDOWN, POINT{e->event_x, e->event_y}, MK_LBUTTON);
        break;
    }
    case XCB_BUTTON_RELEASE: {
        const auto* e = reinterpret_cast<const xcb_button_release_event_t*>(event);
        // The flags are 0 because the left button is already up when this message is handled.
        if (e->detail == 1)
            m_top.DeliverMouse(WM_LBUTTONUP, POINT{e->event_x, e->event_y}, 0);
        break;
    }
    case XCB_KEY_PRESS: {
        const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (const UINT vk = VirtualKey(e->detail))
            m_top.DeliverKey(vk);
        break;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto* e = reinterpret_cast<const xcb_client_message_event_t*>(event);
        // The same message type carries other window manager protocols, so the first data word
        // must name the close request too.
        if (e->type == m_wmProtocols && e->data.data32[0] == m_wmDelete)
            m_top.SendMessage(WM_CLOSE);
        break;
    }
    default: break;  // errors of requests that need no answer, configure and other notices
    }
}

// Called by Open for the first cursor and by the cursor sink afterwards. A null handle leaves the
// present cursor in place, and a repeated one sends nothing, which matters because the cursor may
// be set anew on each mouse move.
void CX11Window::ShowCursor(HCURSOR cursor)
{
    if (!cursor || cursor == m_shownCursor || !m_window)
        return;
    const xcb_cursor_t id = MakeCursor(cursor);
    if (id == XCB_NONE)
        return;
    m_shownCursor = cursor;
    xcb_change_window_attributes(m_c, m_window, XCB_CW_CURSOR, &id);
    xcb_flush(m_c);
}

// A core cursor: two one-bit pictures (black where the picture is dark, shown where
// it is opaque), laid out as the server's bitmap format asks.
xcb_cursor_t CX11Window::MakeCursor(HCURSOR cursor)
{
    auto found = m_cursors.find(cursor);
    if (found != m_cursors.end())
        return found->second;
    const xcb_cursor_t id = xcb_generate_id(m_c);
    // Every standard handle becomes the left arrow. In the cursor font each shape is followed by
    // its mask, hence glyph 68 and 69, drawn in black with a white background. The font can be
    // closed at once, as the cursor does not depend on it.
    if (cursor->standard) {
        const xcb_font_t font = xcb_generate_id(m_c);
        xcb_open_font(m_c, font, 6, "cursor");
        xcb_create_glyph_cursor(m_c, id, font, font, kGlyphLeftPtr, kGlyphLeftPtr + 1, 0, 0, 0, 0xFFFF, 0xFFFF,
                                0xFFFF);
        xcb_close_font(m_c, font);
    } else {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        const int pad = setup->bitmap_format_scanline_pad;
        // Rounds a row up to the server's padding unit, in bytes: with a pad of 32 bits, width 20
        // takes 4 bytes and width 33 takes 8.
        const int rowBytes = ((cursor->width + pad - 1) / pad) * pad / 8;
        const bool lsbFirst = setup->bitmap_format_bit_order == XCB_IMAGE_ORDER_LSB_FIRST;
        std::vector<std::uint8_t> source(static_cast<std::size_t>(rowBytes) * cursor->height);
        std::vector<std::uint8_t> mask(source.size());
        for (int y = 0; y < cursor->height; ++y) {
            for (int x = 0; x < cursor->width; ++x) {
                const std::uint32_t p = cursor->argb[static_cast<std::size_t>(y) * cursor->width + x];
                // A core cursor has no partial transparency, so alpha is cut at one half.
                const bool opaque = (p >> 24) >= 128;
                // Weights red, green and blue 3:6:1. Pure red gives 765 / 10 = 76 and becomes
                // black; pure green gives 153 and becomes white.
                const int luminance = (((p >> 16) & 0xFF) * 3 + ((p >> 8) & 0xFF) * 6 + (p & 0xFF)) / 10;
                // The pixel at x = 1 is bit 0x02 when the lowest bit comes first, and 0x40
                // otherwise.
                const std::uint8_t bit = static_cast<std::uint8_t>(lsbFirst ? 1u << (x % 8) : 0x80u >> (x % 8));
                const std::size_t at = static_cast<std::size_t>(y) * rowBytes + x / 8;
                if (opaque)
                    mask[at] |= bit;
                if (opaque && luminance < 128)
                    source[at] |= bit;
            }
        }
        // Uploads one picture as a pixmap of depth 1. It needs a graphics context of its own,
        // because m_gc was made for the window's depth. The caller frees the pixmap.
        auto pixmapOf = [&](const std::vector<std::uint8_t>& bits) {
            const xcb_pixmap_t pixmap = xcb_generate_id(m_c);
            xcb_create_pixmap(m_c, 1, pixmap, m_window, static_cast<std::uint16_t>(cursor->width),
                              static_cast<std::uint16_t>(cursor->height));
            const xcb_gcontext_t gc = xcb_generate_id(m_c);
            xcb_create_gc(m_c, gc, pixmap, 0, nullptr);
            xcb_put_image(m_c, XCB_IMAGE_FORMAT_XY_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(cursor->width),
                          static_cast<std::uint16_t>(cursor->height), 0, 0, 0, 1,
                          static_cast<std::uint32_t>(bits.size()), bits.data());
            xcb_free_gc(m_c, gc);
            return pixmap;
        };
        const xcb_pixmap_t sourcePixmap = pixmapOf(source);
        const xcb_pixmap_t maskPixmap = pixmapOf(mask);
        // Set source bits take the first colour, black, and clear ones the second, white; pixels
        // outside the mask stay transparent. The hot spot must lie inside the picture, or the
        // server refuses the cursor.
        xcb_create_cursor(m_c, id, sourcePixmap, maskPixmap, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF,
                          static_cast<std::uint16_t>(cursor->hotX), static_cast<std::uint16_t>(cursor->hotY));
        // The cursor no longer needs its pixmaps once it is created.
        xcb_free_pixmap(m_c, sourcePixmap);
        xcb_free_pixmap(m_c, maskPixmap);
    }
    m_cursors.emplace(cursor, id);
    return id;
}

} // namespace

std::unique_ptr<CWindowBackend> OpenDisplayWindow(CGuiWnd& topLevel, const std::string& title)
{
    xcb_screen_t* screen = nullptr;
    std::string problem;
    // The reason for a failure is dropped here; CDisplayCheck is what keeps it.
    xcb_connection_t* c = ConnectToDisplay(screen, problem);
    if (!c)
        return nullptr;
    auto window = std::make_unique<CX11Window>(topLevel, c, screen);  // owns c from here on
    if (!window->Open(title))
        return nullptr;
    return window;
}

// Makes the same two tests as opening a window, without creating one. The connection stays open
// for the life of this object, even when the screen does not fit.
CDisplayCheck::CDisplayCheck()
{
    xcb_screen_t* screen = nullptr;
    m_connection = ConnectToDisplay(screen, m_problem);
    // A connection exists only if the variable was set, so getenv gives a string here.
    if (m_connection && !ShowsTheRaster(xcb_get_setup(m_connection), screen))
        m_problem = std::string("the screen of display ") + std::getenv("DISPLAY") +
                    " is not 24-bit TrueColor in 32-bit pixels";
}

CDisplayCheck::~CDisplayCheck()
{
    // Null when connecting failed; ConnectToDisplay has then already released what it opened.
    if (m_connection)
        xcb_disconnect(m_connection);
}
