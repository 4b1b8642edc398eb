/* A Wayland client for input tests: one fullscreen xdg-shell window with a
 * plain shm buffer, printing every wl_pointer, wl_keyboard and wl_touch event
 * it receives, one line each, with its arguments:
 *
 *   ready WIDTH HEIGHT             the window is mapped at its configured size
 *   pointer enter X Y | leave | motion X Y | button CODE STATE | axis AXIS VALUE
 *   pointer axis_source SOURCE | axis_stop AXIS | axis_discrete AXIS STEPS | frame
 *   keyboard keymap SIZE | enter | leave | key CODE STATE
 *   keyboard modifiers DEPRESSED LATCHED LOCKED GROUP
 *   touch down ID X Y | up ID | motion ID X Y | frame | cancel
 *
 * Coordinates are surface-local, printed with two decimals. Runs until the
 * connection ends or it is killed. Connects through WAYLAND_DISPLAY. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

/* Shared state handed as user data to the listeners. main zeroes it, so a NULL pointer means an
   object not yet bound or created, and the handlers test for that before making one. */
struct probe {
    struct wl_display *display;
    struct wl_compositor *compositor;
    struct wl_shm *shm;
    struct xdg_wm_base *wm_base;
    struct wl_seat *seat;
    struct wl_surface *surface;
    struct xdg_surface *xdg_surface;
    struct xdg_toplevel *toplevel;
    struct wl_buffer *buffer;
    struct wl_pointer *pointer;
    struct wl_keyboard *keyboard;
    struct wl_touch *touch;
    /* The size from the latest toplevel_configure; 0 means the compositor leaves that dimension to
       the client. */
    int32_t width, height;
    /* The size the current buffer was made for, compared in xdg_surface_configure to decide
       whether a new one is needed. */
    int32_t buffer_width, buffer_height;
    int ready;
};

/* wl_fixed_t is a signed 24.8 fixed-point number, so 2624 becomes 2624 / 256 = 10.25 and prints as
   "10.25". */
static double fx(wl_fixed_t v) { return wl_fixed_to_double(v); }

/* ---- pointer ---- */
static void p_enter(void *d, struct wl_pointer *p, uint32_t serial, struct wl_surface *s,
                    wl_fixed_t x, wl_fixed_t y) {
    (void)d, (void)p, (void)serial, (void)s;
    printf("pointer enter %.2f %.2f\n", fx(x), fx(y));
}
static void p_leave(void *d, struct wl_pointer *p, uint32_t serial, struct wl_surface *s) {
    (void)d, (void)p, (void)serial, (void)s;
    printf("pointer leave\n");
}
static void p_motion(void *d, struct wl_pointer *p, uint32_t time, wl_fixed_t x, wl_fixed_t y) {
    (void)d, (void)p, (void)time;
    printf("pointer motion %.2f %.2f\n", fx(x), fx(y));
}
static void p_button(void *d, struct wl_pointer *p, uint32_t serial, uint32_t time,
                     uint32_t button, uint32_t state) {
    (void)d, (void)p, (void)serial, (void)time;
    /* The code is passed through as the compositor sends it, a Linux input event code: pressing
       the left button (BTN_LEFT, 272) prints "pointer button 272 1". */
    printf("pointer button %u %u\n", button, state);
}
static void p_axis(void *d, struct wl_pointer *p, uint32_t time, uint32_t axis, wl_fixed_t v) {
    (void)d, (void)p, (void)time;
    printf("pointer axis %u %.2f\n", axis, fx(v));
}
static void p_frame(void *d, struct wl_pointer *p) {
    (void)d, (void)p;
    /* A frame ends a group of pointer events that belong together, such as an axis_source and its
       axis values. */
    printf("pointer frame\n");
}
static void p_axis_source(void *d, struct wl_pointer *p, uint32_t source) {
    (void)d, (void)p;
    printf("pointer axis_source %u\n", source);
}
static void p_axis_stop(void *d, struct wl_pointer *p, uint32_t time, uint32_t axis) {
    (void)d, (void)p, (void)time;
    printf("pointer axis_stop %u\n", axis);
}
static void p_axis_discrete(void *d, struct wl_pointer *p, uint32_t axis, int32_t steps) {
    (void)d, (void)p;
    printf("pointer axis_discrete %u %d\n", axis, steps);
}
/* The entries are positional and must keep the order of the protocol's events. libwayland aborts
   when an event arrives for a NULL handler; the events after axis_discrete need wl_seat version 8
   or later, and on_global binds at most 7. */
static const struct wl_pointer_listener pointer_listener = {
    p_enter, p_leave, p_motion, p_button, p_axis, p_frame, p_axis_source, p_axis_stop,
    p_axis_discrete,
};

/* ---- keyboard ---- */
static void k_keymap(void *d, struct wl_keyboard *k, uint32_t format, int32_t fd, uint32_t size) {
    (void)d, (void)k, (void)format;
    /* The descriptor belongs to the client once the event is delivered, so it is closed here even
       though the keymap is not read; otherwise each keymap event would leak one. */
    close(fd);
    printf("keyboard keymap %u\n", size);
}
static void k_enter(void *d, struct wl_keyboard *k, uint32_t serial, struct wl_surface *s,
                    struct wl_array *keys) {
    (void)d, (void)k, (void)serial, (void)s, (void)keys;
    /* Keys already held when focus arrives come in the array, which is not printed; they produce
       no "key" line here. */
    printf("keyboard enter\n");
}
static void k_leave(void *d, struct wl_keyboard *k, uint32_t serial, struct wl_surface *s) {
    (void)d, (void)k, (void)serial, (void)s;
    printf("keyboard leave\n");
}
static void k_key(void *d, struct wl_keyboard *k, uint32_t serial, uint32_t time, uint32_t key,
                  uint32_t state) {
    (void)d, (void)k, (void)serial, (void)time;
    /* The key is a raw evdev code, without the offset of 8 that xkb keycodes carry: pressing KEY_A
       (30) prints "keyboard key 30 1". */
    printf("keyboard key %u %u\n", key, state);
}
static void k_modifiers(void *d, struct wl_keyboard *k, uint32_t serial, uint32_t depressed,
                        uint32_t latched, uint32_t locked, uint32_t group) {
    (void)d, (void)k, (void)serial;
    printf("keyboard modifiers %u %u %u %u\n", depressed, latched, locked, group);
}
/* Prints nothing, but must exist: repeat_info is sent from wl_seat version 4 on, and a NULL entry
   would abort the probe. */
static void k_repeat(void *d, struct wl_keyboard *k, int32_t rate, int32_t delay) {
    (void)d, (void)k, (void)rate, (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {
    k_keymap, k_enter, k_leave, k_key, k_modifiers, k_repeat,
};

/* ---- touch ---- */
static void t_down(void *d, struct wl_touch *t, uint32_t serial, uint32_t time,
                   struct wl_surface *s, int32_t id, wl_fixed_t x, wl_fixed_t y) {
    (void)d, (void)t, (void)serial, (void)time, (void)s;
    printf("touch down %d %.2f %.2f\n", id, fx(x), fx(y));
}
static void t_up(void *d, struct wl_touch *t, uint32_t serial, uint32_t time, int32_t id) {
    (void)d, (void)t, (void)serial, (void)time;
    printf("touch up %d\n", id);
}
static void t_motion(void *d, struct wl_touch *t, uint32_t time, int32_t id, wl_fixed_t x,
                     wl_fixed_t y) {
    (void)d, (void)t, (void)time;
    printf("touch motion %d %.2f %.2f\n", id, fx(x), fx(y));
}
static void t_frame(void *d, struct wl_touch *t) {
    (void)d, (void)t;
    printf("touch frame\n");
}
static void t_cancel(void *d, struct wl_touch *t) {
    (void)d, (void)t;
    printf("touch cancel\n");
}
/* Shape and orientation events exist from version 6 on, which the seat binding allows, so both
   need a handler even though neither is printed. */
static void t_shape(void *d, struct wl_touch *t, int32_t id, wl_fixed_t a, wl_fixed_t b) {
    (void)d, (void)t, (void)id, (void)a, (void)b;
}
static void t_orientation(void *d, struct wl_touch *t, int32_t id, wl_fixed_t o) {
    (void)d, (void)t, (void)id, (void)o;
}
static const struct wl_touch_listener touch_listener = {
    t_down, t_up, t_motion, t_frame, t_cancel, t_shape, t_orientation,
};

/* ---- seat ---- */
static void seat_capabilities(void *data, struct wl_seat *seat, uint32_t caps) {
    /* This event comes again when the seat's devices change. The NULL checks keep a second object
       from being made for the same device kind, which would print its events twice. caps is a bit
       mask: pointer 1, keyboard 2, touch 4, so a seat with the first two prints 3. */
    struct probe *p = data;
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !p->pointer) {
        p->pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(p->pointer, &pointer_listener, p);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !p->keyboard) {
        p->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(p->keyboard, &keyboard_listener, p);
    }
    if ((caps & WL_SEAT_CAPABILITY_TOUCH) && !p->touch) {
        p->touch = wl_seat_get_touch(seat);
        wl_touch_add_listener(p->touch, &touch_listener, p);
    }
    printf("seat capabilities %u\n", caps);
}
static void seat_name(void *data, struct wl_seat *seat, const char *name) {
    (void)data, (void)seat, (void)name;
}
static const struct wl_seat_listener seat_listener = {seat_capabilities, seat_name};

/* ---- window ---- */
static void wm_ping(void *data, struct xdg_wm_base *wm, uint32_t serial) {
    (void)data;
    /* A compositor may treat a client that leaves pings unanswered as unresponsive. */
    xdg_wm_base_pong(wm, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

/* Makes a single-colour buffer backed by an anonymous memory file, and ends the process with
   status 1 on failure. At 4 bytes a pixel, 640 by 480 gives a stride of 2560 and a size of 1228800
   bytes. The caller owns the result and passes only positive sizes. */
static struct wl_buffer *make_buffer(struct probe *p, int32_t w, int32_t h) {
    const int32_t stride = w * 4;
    const size_t size = (size_t)stride * (size_t)h;
    int fd = memfd_create("wl-input-probe", MFD_CLOEXEC);
    /* The file starts empty; it needs its full length before the mapping is written, or the writes
       would raise SIGBUS. */
    if (fd < 0 || ftruncate(fd, (off_t)size) < 0) {
        perror("probe buffer");
        exit(1);
    }
    uint32_t *px = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (px == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
    for (size_t i = 0; i < size / 4; ++i) px[i] = 0xFF336699u;
    /* The mapping is shared, so the pixels stay in the file after it is unmapped. */
    munmap(px, size);
    struct wl_shm_pool *pool = wl_shm_create_pool(p->shm, fd, (int32_t)size);
    struct wl_buffer *b = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
    /* The buffer keeps the pool's memory alive, and libwayland sends its own duplicate of the
       descriptor, so both can be released here. */
    wl_shm_pool_destroy(pool);
    close(fd);
    return b;
}

/* Ends a configure sequence: toplevel_configure has already stored the size, and this applies it.
   A first configure of 0 by 0 attaches a 640 by 480 buffer and prints nothing; a later one of 1920
   by 1080 replaces it and prints "ready 1920 1080". A repeat of the same size keeps the buffer but
   prints "ready" again. */
static void xdg_surface_configure(void *data, struct xdg_surface *xs, uint32_t serial) {
    struct probe *p = data;
    /* The acknowledgement must precede the commit that answers this configure. */
    xdg_surface_ack_configure(xs, serial);
    const int32_t w = p->width > 0 ? p->width : 640;
    const int32_t h = p->height > 0 ? p->height : 480;
    if (!p->buffer || w != p->buffer_width || h != p->buffer_height) {
        if (p->buffer) wl_buffer_destroy(p->buffer);
        p->buffer = make_buffer(p, w, h);
        p->buffer_width = w;
        p->buffer_height = h;
        wl_surface_attach(p->surface, p->buffer, 0, 0);
        wl_surface_damage(p->surface, 0, 0, w, h);
    }
    wl_surface_commit(p->surface);
    if (p->width > 0 && p->height > 0) printf("ready %d %d\n", w, h);
}
static const struct xdg_surface_listener xdg_surface_listener = {xdg_surface_configure};

/* Only records the size; the xdg_surface configure that follows acts on it. */
static void toplevel_configure(void *data, struct xdg_toplevel *t, int32_t w, int32_t h,
                               struct wl_array *states) {
    struct probe *p = data;
    (void)t, (void)states;
    p->width = w;
    p->height = h;
}
/* A close request is ignored, so the window stays until the process ends. */
static void toplevel_close(void *data, struct xdg_toplevel *t) {
    (void)data, (void)t;
}
static void toplevel_bounds(void *data, struct xdg_toplevel *t, int32_t w, int32_t h) {
    (void)data, (void)t, (void)w, (void)h;
}
static void toplevel_caps(void *data, struct xdg_toplevel *t, struct wl_array *caps) {
    (void)data, (void)t, (void)caps;
}
static const struct xdg_toplevel_listener toplevel_listener = {
    toplevel_configure, toplevel_close, toplevel_bounds, toplevel_caps,
};

/* Binding a higher version than the compositor advertises is a protocol error, while a higher one
   than the listeners cover could bring events without a handler. For the seat, an advertised 9
   gives 7 and an advertised 5 stays 5. */
static uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

static void on_global(void *data, struct wl_registry *r, uint32_t name, const char *iface,
                      uint32_t version) {
    struct probe *p = data;
    if (strcmp(iface, wl_compositor_interface.name) == 0) {
        p->compositor = wl_registry_bind(r, name, &wl_compositor_interface, min_u32(version, 4));
    } else if (strcmp(iface, wl_shm_interface.name) == 0) {
        p->shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
    } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
        p->wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
        /* The first seat announced is used; later ones are passed over. */
        xdg_wm_base_add_listener(p->wm_base, &wm_listener, p);
    } else if (strcmp(iface, wl_seat_interface.name) == 0 && !p->seat) {
        p->seat = wl_registry_bind(r, name, &wl_seat_interface, min_u32(version, 7));
        wl_seat_add_listener(p->seat, &seat_listener, p);
    }
}
static void on_global_remove(void *data, struct wl_registry *r, uint32_t name) {
    (void)data, (void)r, (void)name;
}
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

int main(void) {
    /* Stdout to a pipe is fully buffered by default; line buffering lets a reader see each event
       at once and keeps lines from being lost when the probe is killed. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct probe p = {0};
    p.display = wl_display_connect(NULL);
    if (!p.display) {
        fprintf(stderr, "probe: cannot connect to the compositor\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(p.display);
    wl_registry_add_listener(registry, &registry_listener, &p);
    /* Waits until the compositor has announced its globals, so on_global has filled the fields
       checked next. */
    wl_display_roundtrip(p.display);
    if (!p.compositor || !p.shm || !p.wm_base || !p.seat) {
        fprintf(stderr, "probe: compositor lacks wl_compositor, wl_shm, xdg_wm_base or wl_seat\n");
        return 1;
    }
    p.surface = wl_compositor_create_surface(p.compositor);
    p.xdg_surface = xdg_wm_base_get_xdg_surface(p.wm_base, p.surface);
    xdg_surface_add_listener(p.xdg_surface, &xdg_surface_listener, &p);
    p.toplevel = xdg_surface_get_toplevel(p.xdg_surface);
    xdg_toplevel_add_listener(p.toplevel, &toplevel_listener, &p);
    xdg_toplevel_set_title(p.toplevel, "wl-input-probe");
    xdg_toplevel_set_fullscreen(p.toplevel, NULL);
    /* This commit carries no buffer on purpose: xdg-shell requires it to obtain the first
       configure, and attaching a buffer earlier is a protocol error. Fullscreen is requested
       before it so that the first configure can already take it into account. */
    wl_surface_commit(p.surface);
    /* Blocks for events and runs the handlers above until the connection fails; the loop body has
       nothing left to do. */
    while (wl_display_dispatch(p.display) >= 0) {
    }
    fprintf(stderr, "probe: connection ended\n");
    return 0;
}
