"""The few Xlib calls the GUI tests need, through ctypes: find the program's top-level windows,
read their size, map state and the keyboard focus, move and resize one, ask one to close the way
a window manager does (WM_DELETE_WINDOW), and type and click into one through the XTest
extension as a user at the keyboard and the mouse would. Xvfb runs without a window manager, so nothing else would deliver a
close request or give a window the focus."""

import ctypes
import ctypes.util
import time

CLIENT_MESSAGE = 33
IS_VIEWABLE = 2
ANY_PROPERTY_TYPE = 0
REVERT_TO_PARENT = 2
CURRENT_TIME = 0
KEYSYM_RETURN = 0xFF0D
KEYSYM_SHIFT_L = 0xFFE1
KEYSYM_TAB = 0xFF09
KEYSYM_ESCAPE = 0xFF1B
KEYSYM_SPACE = 0x0020
LEFT_BUTTON = 1


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("border_width", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong),
        ("c_class", ctypes.c_int),
        ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int),
        ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


# Windows come and go while the test looks at them (a dialog closing between XQueryTree and
# XGetWindowProperty); Xlib's default handler would end the whole process on that BadWindow.
X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = X_ERROR_HANDLER(lambda _dpy, _event: 0)


def _load_xlib():
    name = ctypes.util.find_library("X11") or "libX11.so.6"
    lib = ctypes.CDLL(name)
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XQueryTree.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
        ctypes.POINTER(ctypes.c_uint)]
    lib.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
        ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    lib.XGetWindowAttributes.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    lib.XSendEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XFree.argtypes = [ctypes.c_void_p]
    lib.XSetErrorHandler.restype = ctypes.c_void_p
    lib.XSetErrorHandler.argtypes = [X_ERROR_HANDLER]
    lib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    lib.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
    lib.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
    lib.XGetInputFocus.argtypes = [
        ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
    lib.XKeysymToKeycode.restype = ctypes.c_ubyte
    lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.XKeycodeToKeysym.restype = ctypes.c_ulong
    lib.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
    return lib


def _load_xtst():
    name = ctypes.util.find_library("Xtst") or "libXtst.so.6"
    lib = ctypes.CDLL(name)
    lib.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    lib.XTestFakeMotionEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    lib.XTestFakeButtonEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    return lib


class Display:
    def __init__(self, name):
        self.lib = _load_xlib()
        self.lib.XSetErrorHandler(_ignore_errors)
        self.dpy = self.lib.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open X display {name}")

    def close(self):
        if self.dpy:
            self.lib.XCloseDisplay(self.dpy)
            self.dpy = None

    def atom(self, name):
        return self.lib.XInternAtom(self.dpy, name.encode(), 0)

    def top_level_windows(self):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        root_window = self.lib.XDefaultRootWindow(self.dpy)
        if not self.lib.XQueryTree(self.dpy, root_window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        windows = [children[i] for i in range(count.value)]
        if children:
            self.lib.XFree(children)
        return windows

    def _property(self, window, name):
        """(format, raw bytes) of a property, or None when the window has none."""
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        items, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self.lib.XGetWindowProperty(
            self.dpy, window, self.atom(name), 0, 1 << 16, 0, ANY_PROPERTY_TYPE,
            ctypes.byref(actual_type), ctypes.byref(actual_format), ctypes.byref(items),
            ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data.value:
            return None
        try:
            if actual_format.value == 32:  # Xlib hands 32-bit items over as longs
                values = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
                return 32, [values[i] for i in range(items.value)]
            unit = actual_format.value // 8
            return actual_format.value, ctypes.string_at(data, items.value * unit)
        finally:
            self.lib.XFree(data)

    def window_title(self, window):
        prop = self._property(window, "_NET_WM_NAME")
        return prop[1].decode("utf-8", "replace") if prop and prop[0] == 8 else None

    def window_pid(self, window):
        prop = self._property(window, "_NET_WM_PID")
        return prop[1][0] if prop and prop[0] == 32 and prop[1] else None

    def windows_of(self, pid):
        """The viewable top-level windows of process `pid`, in stacking order (topmost last)."""
        return [w for w in self.top_level_windows()
                if self.window_pid(w) == pid and self.is_viewable(w)]

    def find_window(self, title, pid=None):
        for window in self.top_level_windows():
            if self.window_title(window) != title:
                continue
            if pid is None or self.window_pid(window) == pid:
                return window
        return None

    def attributes(self, window):
        attrs = XWindowAttributes()
        if not self.lib.XGetWindowAttributes(self.dpy, window, ctypes.byref(attrs)):
            raise RuntimeError(f"window 0x{window:x} is gone")
        return attrs

    def is_viewable(self, window):
        return self.attributes(window).map_state == IS_VIEWABLE

    def request_close(self, window):
        """What a window manager sends for the title bar's close button."""
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self.atom("WM_DELETE_WINDOW")
        event.xclient.data[1] = 0  # CurrentTime
        if not self.lib.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        self.lib.XSync(self.dpy, 0)

    def move(self, window, x, y):
        self.lib.XMoveWindow(self.dpy, window, x, y)
        self.lib.XSync(self.dpy, 0)

    def resize(self, window, width, height):
        self.lib.XResizeWindow(self.dpy, window, width, height)
        self.lib.XSync(self.dpy, 0)

    def input_focus(self):
        """The window that has the keyboard focus (0 for none)."""
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.lib.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        return window.value

    def focus(self, window):
        """Raises `window`, gives it the keyboard and puts the pointer over it: without a window
        manager nobody else does."""
        xtst = _load_xtst()
        attrs = self.attributes(window)
        self.lib.XRaiseWindow(self.dpy, window)
        self.lib.XSetInputFocus(self.dpy, window, REVERT_TO_PARENT, CURRENT_TIME)
        xtst.XTestFakeMotionEvent(self.dpy, -1, attrs.x + attrs.width // 2,
                                  attrs.y + attrs.height // 2, 0)
        self.lib.XSync(self.dpy, 0)

    def _tap(self, xtst, keysym, delay_s, with_shift=False):
        keycode = self.lib.XKeysymToKeycode(self.dpy, keysym)
        if not keycode:
            raise RuntimeError(f"no key for keysym 0x{keysym:x} on this display")
        # A keysym that is not on the key's first level needs Shift (upper case, "_", ":").
        shifted = with_shift or self.lib.XKeycodeToKeysym(self.dpy, keycode, 0) != keysym
        shift = self.lib.XKeysymToKeycode(self.dpy, KEYSYM_SHIFT_L)
        if shifted:
            xtst.XTestFakeKeyEvent(self.dpy, shift, 1, 0)
        xtst.XTestFakeKeyEvent(self.dpy, keycode, 1, 0)
        xtst.XTestFakeKeyEvent(self.dpy, keycode, 0, 0)
        if shifted:
            xtst.XTestFakeKeyEvent(self.dpy, shift, 0, 0)
        self.lib.XSync(self.dpy, 0)
        time.sleep(delay_s)

    def type_text(self, text, delay_s=0.02):
        """Types printable ASCII into whatever window has the keyboard (Latin-1 keysyms equal
        their code points)."""
        xtst = _load_xtst()
        for ch in text:
            if not " " <= ch <= "~":
                raise ValueError(f"cannot type {ch!r}: printable ASCII only")
            self._tap(xtst, ord(ch), delay_s)

    def press_return(self):
        self._tap(_load_xtst(), KEYSYM_RETURN, 0)

    def press_key(self, keysym, with_shift=False):
        """One key (KEYSYM_TAB, KEYSYM_SPACE, ...) into whatever window has the keyboard;
        with_shift holds Shift down around it (Shift+Tab)."""
        self._tap(_load_xtst(), keysym, 0.05, with_shift)

    def click_at(self, window, x, y):
        """A left click at (x, y) inside `window` (window coordinates), as the mouse makes it:
        the pointer moves there, then the button goes down and up."""
        xtst = _load_xtst()
        attrs = self.attributes(window)
        xtst.XTestFakeMotionEvent(self.dpy, -1, attrs.x + x, attrs.y + y, 0)
        self.lib.XSync(self.dpy, 0)
        time.sleep(0.05)
        xtst.XTestFakeButtonEvent(self.dpy, LEFT_BUTTON, 1, 0)
        xtst.XTestFakeButtonEvent(self.dpy, LEFT_BUTTON, 0, 0)
        self.lib.XSync(self.dpy, 0)
