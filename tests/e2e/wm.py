"""A real window manager (openbox) on the tests' Xvfb, and what a test needs to see through it:
the managed client windows, their stacking order, the active window, the ICCCM state (normal or
minimised), and a plain X window of the test's own to cover another one with.

Under a reparenting window manager a client window is no longer a child of the root window, so
x11.Display.find_window (which looks at the root's children) does not see it: these helpers read
the manager's own lists on the root window (_NET_CLIENT_LIST, _NET_CLIENT_LIST_STACKING,
_NET_ACTIVE_WINDOW) instead."""

import ctypes
import os
import subprocess

import x11
from gui_harness import check, stop, wait_for

WM_STATE_WITHDRAWN = 0
WM_STATE_NORMAL = 1
WM_STATE_ICONIC = 3
SUBSTRUCTURE_MASKS = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
KEY_PRESS = 2
KEY_PRESS_MASK = 1 << 0


def start_openbox(display, state):
    """openbox on `display`, with its configuration and cache below `state`: the stock rc.xml
    (new windows get the focus, activation raises). Returns once it manages the screen."""
    home = os.path.join(state, "openbox-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=home,
               XDG_CACHE_HOME=home, DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1")
    with open(os.path.join(state, "openbox.log"), "ab") as out:
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=out,
                              stderr=subprocess.STDOUT, start_new_session=True)
    screen = WmDisplay(display)
    try:
        wait_for("openbox to manage the screen",
                 lambda: screen.manager_name() or wm.poll() is not None, 15)
        check(wm.poll() is None, f"openbox failed to start (see {state}/openbox.log)")
    except BaseException:
        stop(wm)
        raise
    finally:
        screen.close()
    return wm


class WmDisplay(x11.Display):
    def __init__(self, name):
        super().__init__(name)
        lib = self.lib
        lib.XCreateSimpleWindow.restype = ctypes.c_ulong
        lib.XCreateSimpleWindow.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        lib.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XChangeProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
            ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        lib.XMoveResizeWindow.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
            ctypes.c_uint]
        lib.XSetSelectionOwner.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        lib.XGetSelectionOwner.restype = ctypes.c_ulong
        lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        lib.XPending.argtypes = [ctypes.c_void_p]
        lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(x11.XEvent)]
        self.root = lib.XDefaultRootWindow(self.dpy)

    def _root_windows(self, name):
        prop = self._property(self.root, name)
        return [w & 0xFFFFFFFF for w in prop[1]] if prop and prop[0] == 32 else []

    def manager_name(self):
        """The EWMH window manager's name; None while no manager runs."""
        check_window = self._root_windows("_NET_SUPPORTING_WM_CHECK")
        return self.window_title(check_window[0]) if check_window else None

    def clients(self):
        return self._root_windows("_NET_CLIENT_LIST")

    def stacking(self):
        """The managed windows from bottom to top."""
        return self._root_windows("_NET_CLIENT_LIST_STACKING")

    def active_window(self):
        active = self._root_windows("_NET_ACTIVE_WINDOW")
        return active[0] if active else 0

    def find_client(self, title, pid=None):
        for window in self.clients():
            if self.window_title(window) == title and (pid is None
                                                       or self.window_pid(window) == pid):
                return window
        return None

    def wm_state(self, window):
        """WM_STATE as the manager set it: normal, iconic (minimised) or withdrawn (hidden)."""
        prop = self._property(window, "WM_STATE")
        return prop[1][0] if prop and prop[0] == 32 and prop[1] else WM_STATE_WITHDRAWN

    def parent(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.lib.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return 0
        if children:
            self.lib.XFree(children)
        return parent.value

    def holds_focus(self, window):
        """The keyboard focus is on `window` or inside it (GTK focuses a child window of its
        own)."""
        focus = self.input_focus()
        while focus and focus != self.root:
            if focus == window:
                return True
            focus = self.parent(focus)
        return False

    def in_front(self, window):
        """On top of every other managed window, active, and holding the keyboard focus."""
        stack = self.stacking()
        return (bool(stack) and stack[-1] == window and self.active_window() == window
                and self.holds_focus(window))

    def describe(self):
        """The stacking, the active window and the focus, for a failure message."""
        return (f"stacking {[hex(w) for w in self.stacking()]}, active "
                f"0x{self.active_window():x}, focus 0x{self.input_focus():x}")

    def create_cover(self, title):
        """A plain window over the whole screen, mapped: the manager puts it on top and gives it
        the focus, as it does for any new window the user opens."""
        attrs = self.attributes(self.root)
        window = self.lib.XCreateSimpleWindow(self.dpy, self.root, 0, 0, attrs.width,
                                              attrs.height, 0, 0, 0x808080)
        utf8 = self.atom("UTF8_STRING")
        name = title.encode()
        self.lib.XChangeProperty(self.dpy, window, self.atom("_NET_WM_NAME"), utf8, 8, 0, name,
                                 len(name))
        self.lib.XMapRaised(self.dpy, window)
        self.lib.XSync(self.dpy, 0)
        wait_for(f"the cover window {title!r} to be managed", lambda: window in self.clients(), 10)
        # Where the manager placed it, it goes to the screen's corner at the screen's size.
        self.lib.XMoveResizeWindow(self.dpy, window, 0, 0, attrs.width, attrs.height)
        self.lib.XSync(self.dpy, 0)
        return window

    def listen_for_keys(self, window):
        """Key presses in `window` (while it has the keyboard) come to this connection."""
        self.lib.XSelectInput(self.dpy, window, KEY_PRESS_MASK)
        self.lib.XSync(self.dpy, 0)

    def key_presses(self):
        """How many key presses came to this connection since the last call."""
        self.lib.XSync(self.dpy, 0)
        count = 0
        event = x11.XEvent()
        while self.lib.XPending(self.dpy) > 0:
            self.lib.XNextEvent(self.dpy, ctypes.byref(event))
            count += event.xclient.type == KEY_PRESS
        return count

    def activate(self, window):
        """Asks the manager to raise and focus `window`, as a pager or task bar does."""
        event = x11.XEvent()
        event.xclient.type = x11.CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.atom("_NET_ACTIVE_WINDOW")
        event.xclient.format = 32
        event.xclient.data[0] = 2  # from a pager: the user asked for it
        event.xclient.data[1] = 0
        if not self.lib.XSendEvent(self.dpy, self.root, 0, SUBSTRUCTURE_MASKS,
                                   ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        self.lib.XSync(self.dpy, 0)

    def own_x_tray(self):
        """Stands in for an X tray (a system-tray manager) by owning its selection on screen 0;
        destroying the returned window gives it up. Icons that ask it to dock are ignored."""
        window = self.lib.XCreateSimpleWindow(self.dpy, self.root, 0, 0, 1, 1, 0, 0, 0)
        selection = self.atom("_NET_SYSTEM_TRAY_S0")
        self.lib.XSetSelectionOwner(self.dpy, selection, window, x11.CURRENT_TIME)
        self.lib.XSync(self.dpy, 0)
        check(self.lib.XGetSelectionOwner(self.dpy, selection) == window,
              "cannot own the X tray selection")
        return window

    def destroy(self, window):
        self.lib.XDestroyWindow(self.dpy, window)
        self.lib.XSync(self.dpy, 0)
