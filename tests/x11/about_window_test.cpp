// The About box and the property page as a person sees them: real windows on an Xvfb
// server that the test starts itself. The control's AboutBox (or its properties verb)
// opens one; from another thread, as a person at the screen, the test finds the
// window, checks its size and its picture against the dialog painted into a raster,
// has a telegram arrive while it is open, and ends it with a synthetic click on OK
// (XTest), a key or the window manager's close request. Also what CDisplayCheck says
// of displays that can and cannot show them, and that holding it keeps a bare server
// from refusing the dialog's own connection.
#include "support/vexlo_ctrl_fixture.h"
#include "support/display_variable.h"
#include "support/xvfb.h"

#include "about/about_dlg.h"
#include "platform/ui/dialog_hook.h"
#include "platform/window/display.h"
#include "resources/vexlo_resources.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vexlo_test;
using Clock = std::chrono::steady_clock;

namespace {

// What a dialog looks like painted into its raster, and where its button is.
struct Reference {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
    RECT button;
};

// The first dialog that `show` opens, painted through the hook; `buttonId` names the
// button whose place is kept.
Reference PaintReference(const std::function<HRESULT()>& show, UINT buttonId)
{
    Reference ref;
    DialogHook previous = SetDialogHook([&](const ShownDialog& shown) {
        if (ref.width != 0)
            return 1;  // a dialog that the first one opened
        ref.width = shown.image->Width();
        ref.height = shown.image->Height();
        for (int y = 0; y < ref.height; ++y) {
            const std::uint32_t* row = shown.image->Row(y);
            for (int x = 0; x < ref.width; ++x)
                ref.pixels.push_back(row[x] & 0xFFFFFF);
        }
        shown.dialog->GetDlgItem(buttonId)->GetWindowRect(&ref.button);
        return 1;
    });
    show();
    SetDialogHook(std::move(previous));
    return ref;
}

POINT Middle(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// A person's view of the X server: its own connection, on the helper thread.
class ScreenUser {
public:
    explicit ScreenUser(const std::string& display) : m_c(xcb_connect(display.c_str(), nullptr))
    {
        if (!xcb_connection_has_error(m_c))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~ScreenUser() { xcb_disconnect(m_c); }
    bool Connected() const { return m_root != 0; }

    // The viewable top-level window with that title, waiting up to the deadline.
    std::optional<xcb_window_t> WaitForWindow(const std::string& title, Clock::time_point deadline)
    {
        while (Clock::now() < deadline) {
            if (auto w = FindViewable(title))
                return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    bool Exists(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr);
        const bool exists = a != nullptr;
        std::free(a);
        return exists;
    }

    SIZE Size(xcb_window_t window)
    {
        SIZE s;
        if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, window), nullptr)) {
            s = {g->width, g->height};
            std::free(g);
        }
        return s;
    }

    std::vector<std::uint32_t> Screenshot(xcb_window_t window, int w, int h)
    {
        std::vector<std::uint32_t> pixels;
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), ~0u),
            nullptr);
        if (!image)
            return pixels;
        const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        const int count = xcb_get_image_data_length(image) / 4;
        for (int i = 0; i < count; ++i)
            pixels.push_back(data[i] & 0xFFFFFF);
        std::free(image);
        return pixels;
    }

    void Click(xcb_window_t window, POINT p)
    {
        POINT root = ToRoot(window, p);
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, static_cast<std::int16_t>(root.x),
                            static_cast<std::int16_t>(root.y), 0);
        xcb_test_fake_input(m_c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }

    void PressKey(xcb_window_t window, std::uint32_t keysym)
    {
        POINT root = ToRoot(window, {5, 5});  // the keyboard follows the pointer without a window manager
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, static_cast<std::int16_t>(root.x),
                            static_cast<std::int16_t>(root.y), 0);
        const xcb_keycode_t code = KeycodeOf(keysym);
        xcb_test_fake_input(m_c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }

    // Waits until the window has the keyboard focus (a dialog takes it when it is mapped).
    bool WaitForFocus(xcb_window_t window, Clock::time_point deadline)
    {
        while (Clock::now() < deadline) {
            xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
            const bool has = focus && focus->focus == window;
            std::free(focus);
            if (has)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // What a window manager's close button sends: WM_DELETE_WINDOW, to the window's client.
    void RequestClose(xcb_window_t window)
    {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = Intern("WM_PROTOCOLS");
        e.data.data32[0] = Intern("WM_DELETE_WINDOW");
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        Sync();
    }

private:
    xcb_atom_t Intern(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    std::optional<xcb_window_t> FindViewable(const std::string& title)
    {
        std::optional<xcb_window_t> found;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, m_root), nullptr);
        if (!tree)
            return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_property_reply_t* name = xcb_get_property_reply(
                m_c, xcb_get_property(m_c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256), nullptr);
            xcb_get_window_attributes_reply_t* attrs =
                xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, children[i]), nullptr);
            if (name && attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE &&
                std::string(static_cast<const char*>(xcb_get_property_value(name)),
                            static_cast<std::size_t>(xcb_get_property_value_length(name))) == title)
                found = children[i];
            std::free(name);
            std::free(attrs);
        }
        std::free(tree);
        return found;
    }

    POINT ToRoot(xcb_window_t window, POINT p)
    {
        POINT root = p;
        if (xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
                m_c,
                xcb_translate_coordinates(m_c, window, m_root, static_cast<std::int16_t>(p.x),
                                          static_cast<std::int16_t>(p.y)),
                nullptr)) {
            root = {t->dst_x, t->dst_y};
            std::free(t);
        }
        return root;
    }

    xcb_keycode_t KeycodeOf(std::uint32_t keysym)
    {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        xcb_keycode_t code = 0;
        if (xcb_get_keyboard_mapping_reply_t* map =
                xcb_get_keyboard_mapping_reply(m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, count), nullptr)) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            const int per = map->keysyms_per_keycode;
            for (int i = 0; i < count && code == 0; ++i) {
                if (syms[i * per] == keysym)
                    code = static_cast<xcb_keycode_t>(setup->min_keycode + i);
            }
            std::free(map);
        }
        return code;
    }

    // A round trip: everything sent before has been processed by the server.
    void Sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
};


class AboutWindow : public CtrlFixture {
protected:
    static void SetUpTestSuite() { s_server = new XvfbServer(); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    // What the person at the screen saw and did (written by the helper thread,
    // read after it has been joined).
    struct Seen {
        bool window = false;
        SIZE size;
        bool pictureMatches = false;
        bool eventBeforeClose = false;
        bool closedByUser = false;
        std::string failure;
    };

    // Shows the dialog titled `title` through `show` while `user` acts on the screen;
    // returns what `show` answered.
    HRESULT ShowWhile(const std::string& title, const std::function<HRESULT()>& show,
                      const std::function<void(ScreenUser&, xcb_window_t, Seen&)>& user, Seen& seen)
    {
        // Connected here, before the box connects: libXau's xcb_connect is not safe
        // to run on two threads at once. The connection itself is used by the person.
        ScreenUser screen(s_server->Display());
        std::thread person([&] {
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            std::optional<xcb_window_t> window;
            if (screen.Connected())
                window = screen.WaitForWindow(title, deadline);
            if (window) {
                seen.window = true;
                seen.size = screen.Size(*window);
                user(screen, *window, seen);
                // The box must go away by itself now.
                while (screen.Exists(*window) && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                seen.closedByUser = !screen.Exists(*window);
            } else {
                seen.failure = "no " + title + " window appeared";
            }
            if (!seen.closedByUser)
                s_server->Stop();  // a display that goes away ends the box, so the test ends
        });
        const HRESULT hr = show();
        person.join();
        return hr;
    }

    HRESULT ShowAbout() { return ctrl->AboutBox(); }
    HRESULT ShowPage() { return ctrl->DoVerb(CVexloCtrl::OLEIVERB_PROPERTIES); }

    static XvfbServer* s_server;
};

XvfbServer* AboutWindow::s_server = nullptr;

TEST_F(AboutWindow, IsARealWindowOfItsSizeShowingItsPictureAndOkEndsItWhileTelegramsGoOn)
{
    ASSERT_TRUE(s_server->Running()) << "Xvfb did not start";
    const Reference ref = PaintReference([this] { return ShowAbout(); }, 1);
    ASSERT_GT(ref.width, 0);
    OpenLink();

    bool eventWhileOpen = false;
    std::atomic<bool> eventArrived{false};
    sink->onEvent = [&](const RecordedEvent& e) {
        if (e.name == "NewCommand") {
            eventWhileOpen = CDialog::ModalLoopDepth() > 0;
            eventArrived = true;
        }
    };

    ScopedDisplayVariable display(s_server->Display());
    Seen seen;
    const HRESULT hr = ShowWhile(
        "About", [this] { return ShowAbout(); },
        [&](ScreenUser& screen, xcb_window_t window, Seen& s) {
            // The picture on the screen is the painted raster, pixel for pixel.
            std::vector<std::uint32_t> shot;
            const auto until = Clock::now() + std::chrono::seconds(20);
            do {
                shot = screen.Screenshot(window, ref.width, ref.height);
                s.pictureMatches = shot == ref.pixels;
                if (!s.pictureMatches)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // still being painted
            } while (!s.pictureMatches && Clock::now() < until);
            if (!shot.empty()) {
                CBitmap picture;
                picture.CreateBitmap(ref.width, ref.height);
                for (int y = 0; y < ref.height; ++y)
                    std::memcpy(picture.Row(y), shot.data() + static_cast<std::size_t>(y) * ref.width,
                                static_cast<std::size_t>(ref.width) * 4);
                picture.MarkDirty();
                picture.SavePng("about-window-screenshot.png");
            }
            // A telegram arrives from another thread, as the connection thread hands it over.
            auto tg = ServerTelegram([](CPc2PcTelegram& t) { BuildCommand(t, "", 5, 77, "while the box is open"); });
            link->Deliver(*tg);
            while (!eventArrived && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            s.eventBeforeClose = eventArrived;
            screen.Click(window, Middle(ref.button));
        },
        seen);

    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(seen.window) << seen.failure;
    EXPECT_EQ(seen.size, (SIZE{ref.width, ref.height}));
    EXPECT_TRUE(seen.pictureMatches) << "see about-window-screenshot.png";
    EXPECT_TRUE(seen.eventBeforeClose);
    EXPECT_TRUE(eventWhileOpen) << "the event came after the box had closed";
    EXPECT_TRUE(seen.closedByUser) << "the click on OK did not end the box";
    EXPECT_EQ(CDialog::ModalLoopDepth(), 0);
    const auto events = Events();
    EXPECT_NE(std::find(events.begin(), events.end(), R"(NewCommand("",5,77,"while the box is open"))"),
              events.end());
}

TEST_F(AboutWindow, EscapeEndsIt)
{
    ASSERT_TRUE(s_server->Running()) << "Xvfb did not start";
    ScopedDisplayVariable display(s_server->Display());
    Seen seen;
    const HRESULT hr = ShowWhile(
        "About", [this] { return ShowAbout(); },
        [](ScreenUser& screen, xcb_window_t window, Seen&) { screen.PressKey(window, 0xFF1B); }, seen);
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(seen.window) << seen.failure;
    EXPECT_TRUE(seen.closedByUser) << "Escape did not end the box";
}

// What ends the property page, which has no OK button of its own.
struct PageClose {
    std::string name;
    std::function<void(ScreenUser&, xcb_window_t)> act;
};

void PrintTo(const PageClose& c, std::ostream* os) { *os << c.name; }

class PropertyPageWindow : public AboutWindow, public ::testing::WithParamInterface<PageClose> {};

TEST_P(PropertyPageWindow, EndsIt)
{
    ASSERT_TRUE(s_server->Running()) << "Xvfb did not start";
    ScopedDisplayVariable display(s_server->Display());
    Seen seen;
    const HRESULT hr = ShowWhile(
        "General", [this] { return ShowPage(); },
        [](ScreenUser& screen, xcb_window_t window, Seen&) { GetParam().act(screen, window); }, seen);
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(seen.window) << seen.failure;
    EXPECT_TRUE(seen.closedByUser) << GetParam().name << " did not end the page";
}

INSTANTIATE_TEST_SUITE_P(
    X11, PropertyPageWindow,
    ::testing::Values(PageClose{"Enter", [](ScreenUser& s, xcb_window_t w) { s.PressKey(w, 0xFF0D); }},
                      PageClose{"Escape", [](ScreenUser& s, xcb_window_t w) { s.PressKey(w, 0xFF1B); }},
                      PageClose{"WindowManagerClose", [](ScreenUser& s, xcb_window_t w) { s.RequestClose(w); }}),
    [](const auto& info) { return info.param.name; });

// The About button opens the About box over the page; the page stays until it is
// ended itself.
TEST_F(AboutWindow, ThePropertyPagesAboutButtonShowsItAndThePageStays)
{
    ASSERT_TRUE(s_server->Running()) << "Xvfb did not start";
    const Reference page = PaintReference([this] { return ShowPage(); }, IDC_PROPPAGE_ABOUT);
    ASSERT_GT(page.width, 0);
    ScopedDisplayVariable display(s_server->Display());
    bool aboutShown = false;
    bool aboutFocused = false;
    bool aboutEnded = false;
    bool pageStayed = false;
    Seen seen;
    const HRESULT hr = ShowWhile(
        "General", [this] { return ShowPage(); },
        [&](ScreenUser& screen, xcb_window_t window, Seen&) {
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            screen.Click(window, Middle(page.button));
            const std::optional<xcb_window_t> about = screen.WaitForWindow("About", deadline);
            aboutShown = about.has_value();
            if (!about)
                return;
            // Until the box takes the focus, a key would still go to the page.
            aboutFocused = screen.WaitForFocus(*about, deadline);
            screen.PressKey(*about, 0xFF1B);
            while (screen.Exists(*about) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            aboutEnded = !screen.Exists(*about);
            pageStayed = screen.Exists(window);
            screen.PressKey(window, 0xFF1B);
        },
        seen);
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(seen.window) << seen.failure;
    EXPECT_TRUE(aboutShown) << "the About button showed no About box";
    EXPECT_TRUE(aboutFocused) << "the About box did not take the keyboard focus";
    EXPECT_TRUE(aboutEnded) << "Escape did not end the About box";
    EXPECT_TRUE(pageStayed) << "the page went with the About box";
    EXPECT_TRUE(seen.closedByUser) << "Escape did not end the page";
}

// A display that cannot show a dialog is named with the reason; an unset one is not a
// problem (the dialog hook stands in).
struct DisplayCase {
    std::string name;
    // $DISPLAY given the two servers; nullopt: unset.
    std::function<std::optional<std::string>(const XvfbServer& deep, const XvfbServer& shallow)> display;
    std::string says;  // empty: no problem
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayCheckOf : public ::testing::TestWithParam<DisplayCase> {
protected:
    static void SetUpTestSuite()
    {
        s_deep = new XvfbServer();
        s_shallow = new XvfbServer("640x480x16");
        // A client each for the whole suite, as a desktop always has, so that neither
        // server resets itself between the checks (and refuses one meanwhile).
        s_deepUser = new ScreenUser(s_deep->Display());
        s_shallowUser = new ScreenUser(s_shallow->Display());
    }
    static void TearDownTestSuite()
    {
        delete s_deepUser;
        delete s_shallowUser;
        delete s_deep;
        delete s_shallow;
    }
    static XvfbServer* s_deep;
    static XvfbServer* s_shallow;
    static ScreenUser* s_deepUser;
    static ScreenUser* s_shallowUser;
};

XvfbServer* DisplayCheckOf::s_deep = nullptr;
XvfbServer* DisplayCheckOf::s_shallow = nullptr;
ScreenUser* DisplayCheckOf::s_deepUser = nullptr;
ScreenUser* DisplayCheckOf::s_shallowUser = nullptr;

TEST_P(DisplayCheckOf, SaysWhyOrNothing)
{
    ASSERT_TRUE(s_deepUser->Connected() && s_shallowUser->Connected()) << "Xvfb did not start";
    const std::optional<std::string> display = GetParam().display(*s_deep, *s_shallow);
    ScopedDisplayVariable variable(display);
    std::string expected = GetParam().says;
    if (const std::size_t at = expected.find('%'); at != std::string::npos)
        expected.replace(at, 1, display.value_or(""));
    EXPECT_EQ(CDisplayCheck().Problem(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    X11, DisplayCheckOf,
    ::testing::Values(
        DisplayCase{"Unset", [](const XvfbServer&, const XvfbServer&) { return std::nullopt; }, ""},
        DisplayCase{"Empty", [](const XvfbServer&, const XvfbServer&) { return std::string(); }, ""},
        DisplayCase{"TrueColor24", [](const XvfbServer& deep, const XvfbServer&) { return deep.Display(); }, ""},
        DisplayCase{"Unserved", [](const XvfbServer&, const XvfbServer&) { return UnservedDisplay(); },
                    "cannot open display %"},
        DisplayCase{"NoSuchScreen", [](const XvfbServer& deep, const XvfbServer&) { return deep.Display() + ".3"; },
                    "display % has no screen 3"},
        DisplayCase{"Shallow16Bit", [](const XvfbServer&, const XvfbServer& shallow) { return shallow.Display(); },
                    "the screen of display % is not 24-bit TrueColor in 32-bit pixels"}),
    [](const auto& info) { return info.param.name; });

// An X server resets itself when its last client goes, and refuses connections while
// it does. A check held while the dialog connects keeps it from that on a server with
// no other client (a bare Xvfb); a check that let go at once would have the dialog's
// connection refused now and then.
TEST(DisplayCheckHeld, KeepsABareServerFromRefusingTheDialogsConnection)
{
    // A connection made while the server resets may be closed under xcb's first write:
    // that is a refused connection here, not a reason for the process to die.
    struct IgnoredSigpipe {
        void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnoredSigpipe() { std::signal(SIGPIPE, previous); }
    } ignored;
    XvfbServer server;
    ASSERT_TRUE(server.Running()) << "Xvfb did not start";
    ScopedDisplayVariable variable(server.Display());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int round = 0; round < 20; ++round) {
        // The server's first client, once a reset after the last round is over.
        xcb_connection_t* first = xcb_connect(server.Display().c_str(), nullptr);
        while (xcb_connection_has_error(first) && Clock::now() < deadline) {
            xcb_disconnect(first);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            first = xcb_connect(server.Display().c_str(), nullptr);
        }
        ASSERT_EQ(xcb_connection_has_error(first), 0) << "the server took no connection in round " << round;
        const CDisplayCheck check;
        EXPECT_EQ(check.Problem(), "");
        xcb_disconnect(first);  // the check is the only client now
        xcb_connection_t* dialog = xcb_connect(server.Display().c_str(), nullptr);
        EXPECT_EQ(xcb_connection_has_error(dialog), 0) << "the dialog's connection was refused in round " << round;
        xcb_disconnect(dialog);
    }
}

} // namespace
