/* An EIS server on libeis for the EI client's tests: it listens on a socket,
 * takes commands on standard input and prints every request the client
 * sends, one line each, on standard output.
 *
 *   eis_recorder SOCKET_PATH
 *
 * Commands (one a line):
 *   seat                         a seat with every capability
 *   device NAME CAPS [X Y W H [SCALE]]
 *                                a device on the seat; CAPS letters:
 *                                p pointer, a absolute pointer, k keyboard
 *                                (with a keymap), t touch, s scroll,
 *                                b button; with one region (of that
 *                                physical scale)
 *   resume NAME | pause NAME | remove NAME
 *   ping                         a round trip to the client
 *   disconnect                   drops the client
 * Output lines:
 *   ready | connect NAME sender|receiver | bind CAPS | added NAME
 *   start NAME SEQUENCE | stop NAME | frame NAME TIME
 *   rel NAME DX DY | abs NAME X Y | button NAME CODE STATE
 *   scroll NAME DX DY | discrete NAME DX DY | scrollstop NAME
 *   key NAME CODE STATE | touchdown NAME ID X Y | touchmotion NAME ID X Y
 *   touchup NAME ID | pong | disconnect | closed NAME
 */
#define _GNU_SOURCE
#include <libeis.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* Runs a single-threaded loop that polls the EIS socket and standard input together, so commands
   and client events take turns on the same state. Input bytes are cut into lines and turned into
   libeis calls on one remembered client and seat, while libeis events come back as printed lines.
   A small table ties the names used in commands to device objects and serves both directions.
   Order matters: a command has no effect until a client has connected, and a device can't be added
   before a seat exists. */
#define MAX_DEVICES 16

static struct eis_client *client;
static struct eis_seat *seat;
/* A slot is free when dev is NULL; a name left behind in a freed slot is ignored. The table keeps
   the device reference until the remove command drops it. */
static struct {
	char name[64];
	struct eis_device *dev;
} devices[MAX_DEVICES];

/* Returns the first match in slot order, or NULL. Duplicate names are not refused on adding, so
   the device in the later slot is out of reach while the earlier one lives. */
static struct eis_device *find(const char *name)
{
	for (int i = 0; i < MAX_DEVICES; i++)
		if (devices[i].dev && strcmp(devices[i].name, name) == 0)
			return devices[i].dev;
	return NULL;
}

/* The reverse lookup, by pointer. A removed device has no slot any more, so a late event for it
   prints "?" as its name. */
static const char *name_of(struct eis_device *dev)
{
	for (int i = 0; i < MAX_DEVICES; i++)
		if (devices[i].dev == dev)
			return devices[i].name;
	return "?";
}

/* Returns without an "added" line when there is no seat or all 16 slots are taken. Capabilities,
   region and keymap are set before eis_device_add, because that call announces the finished device
   to the client. */
static void add_device(const char *name, const char *caps, int have_region, unsigned x,
		       unsigned y, unsigned w, unsigned h, double scale)
{
	int slot = -1;
	for (int i = 0; i < MAX_DEVICES; i++)
		if (!devices[i].dev) {
			slot = i;
			break;
		}
	if (!seat || slot < 0)
		return;
	struct eis_device *dev = eis_seat_new_device(seat);
	eis_device_configure_name(dev, name);
	eis_device_configure_type(dev, EIS_DEVICE_TYPE_VIRTUAL);
	/* The letters may come in any order; an unknown one is skipped without a message. */
	for (const char *c = caps; *c; c++) {
		switch (*c) {
		case 'p': eis_device_configure_capability(dev, EIS_DEVICE_CAP_POINTER); break;
		case 'a': eis_device_configure_capability(dev, EIS_DEVICE_CAP_POINTER_ABSOLUTE); break;
		case 'k': eis_device_configure_capability(dev, EIS_DEVICE_CAP_KEYBOARD); break;
		case 't': eis_device_configure_capability(dev, EIS_DEVICE_CAP_TOUCH); break;
		case 's': eis_device_configure_capability(dev, EIS_DEVICE_CAP_SCROLL); break;
		case 'b': eis_device_configure_capability(dev, EIS_DEVICE_CAP_BUTTON); break;
		}
	}
	if (have_region) {
		struct eis_region *r = eis_device_new_region(dev);
		eis_region_set_offset(r, x, y);
		eis_region_set_size(r, w, h);
		eis_region_set_physical_scale(r, scale);
		eis_region_add(r);
		eis_region_unref(r);
	}
	/* sizeof counts the closing NUL, so the 15 characters are written and declared as 16 bytes. If
	   the memory file can't be made or filled, the device is still added, just without a keymap. */
	if (strchr(caps, 'k')) {
		static const char text[] = "xkb_keymap { };";
		int fd = memfd_create("keymap", MFD_CLOEXEC);
		if (fd >= 0 && write(fd, text, sizeof text) == (ssize_t)sizeof text) {
			struct eis_keymap *km =
				eis_device_new_keymap(dev, EIS_KEYMAP_TYPE_XKB, fd, sizeof text);
			eis_keymap_add(km);
			eis_keymap_unref(km);
		}
		if (fd >= 0)
			close(fd);
	}
	eis_device_add(dev);
	/* Names from command() have at most 63 characters, so they fit here uncut and find() can match
	   them later. */
	snprintf(devices[slot].name, sizeof devices[slot].name, "%s", name);
	devices[slot].dev = dev;
	printf("added %s\n", name);
}

/* Runs one line. An unknown command, or a resume, pause or remove with a name not in the table,
   falls through and prints nothing. */
static void command(char *line)
{
	char name[64], caps[16];
	unsigned x, y, w, h;
	double scale;
	line[strcspn(line, "\n")] = 0;
	if (!client)
		return;
	if (strcmp(line, "seat") == 0) {
		seat = eis_client_new_seat(client, "seat0");
		eis_seat_configure_capability(seat, EIS_DEVICE_CAP_POINTER);
		eis_seat_configure_capability(seat, EIS_DEVICE_CAP_POINTER_ABSOLUTE);
		eis_seat_configure_capability(seat, EIS_DEVICE_CAP_KEYBOARD);
		eis_seat_configure_capability(seat, EIS_DEVICE_CAP_TOUCH);
		eis_seat_configure_capability(seat, EIS_DEVICE_CAP_SCROLL);
		eis_seat_configure_capability(seat, EIS_DEVICE_CAP_BUTTON);
		eis_seat_add(seat);
	} else if (sscanf(line, "device %63s %15s %u %u %u %u %lf", name, caps, &x, &y, &w, &h,
			  &scale) == 7) {
		/* The longest form has to be tried first, since sscanf only counts the fields it could
		   fill. "device m a 0 0 1920 1080" gives 6, fails this test and lands in the next branch;
		   the two-field form, if tried first, would also match it and lose the region. */
		add_device(name, caps, 1, x, y, w, h, scale);
	} else if (sscanf(line, "device %63s %15s %u %u %u %u", name, caps, &x, &y, &w, &h) == 6) {
		add_device(name, caps, 1, x, y, w, h, 1.0);
	} else if (sscanf(line, "device %63s %15s", name, caps) == 2) {
		add_device(name, caps, 0, 0, 0, 0, 0, 1.0);
	} else if (sscanf(line, "resume %63s", name) == 1 && find(name)) {
		eis_device_resume(find(name));
	} else if (sscanf(line, "pause %63s", name) == 1 && find(name)) {
		eis_device_pause(find(name));
	} else if (sscanf(line, "remove %63s", name) == 1 && find(name)) {
		/* The pointer is kept in a local because find() fails once the slot is cleared. Clearing
		   comes before the unref so that the table holds no pointer to a released device. */
		struct eis_device *dev = find(name);
		eis_device_remove(dev);
		for (int i = 0; i < MAX_DEVICES; i++)
			if (devices[i].dev == dev)
				devices[i].dev = NULL;
		eis_device_unref(dev);
	} else if (strcmp(line, "ping") == 0) {
		/* The answer arrives later as EIS_EVENT_PONG and is printed by event(). */
		struct eis_ping *p = eis_client_new_ping(client);
		eis_ping(p);
		eis_ping_unref(p);
	} else if (strcmp(line, "disconnect") == 0) {
		eis_client_disconnect(client);
	}
}

static void event(struct eis_event *e)
{
	struct eis_device *dev = eis_event_get_device(e);
	const char *n = dev ? name_of(dev) : "";
	switch (eis_event_get_type(e)) {
	case EIS_EVENT_CLIENT_CONNECT:
		/* The reference keeps the client usable after main() releases the event, as command()
		   needs it from then on. */
		client = eis_client_ref(eis_event_get_client(e));
		printf("connect %s %s\n", eis_client_get_name(client),
		       eis_client_is_sender(client) ? "sender" : "receiver");
		eis_client_connect(client);
		break;
	case EIS_EVENT_CLIENT_DISCONNECT:
		printf("disconnect\n");
		break;
	case EIS_EVENT_SEAT_BIND:
		/* The letters are those of the device command, in the fixed order p a k t s b: binding
		   keyboard and pointer prints "bind pk", whatever order the client used. */
		printf("bind %s%s%s%s%s%s\n",
		       eis_event_seat_has_capability(e, EIS_DEVICE_CAP_POINTER) ? "p" : "",
		       eis_event_seat_has_capability(e, EIS_DEVICE_CAP_POINTER_ABSOLUTE) ? "a" : "",
		       eis_event_seat_has_capability(e, EIS_DEVICE_CAP_KEYBOARD) ? "k" : "",
		       eis_event_seat_has_capability(e, EIS_DEVICE_CAP_TOUCH) ? "t" : "",
		       eis_event_seat_has_capability(e, EIS_DEVICE_CAP_SCROLL) ? "s" : "",
		       eis_event_seat_has_capability(e, EIS_DEVICE_CAP_BUTTON) ? "b" : "");
		break;
	case EIS_EVENT_DEVICE_CLOSED:
		printf("closed %s\n", n);
		break;
	case EIS_EVENT_PONG:
		printf("pong\n");
		break;
	case EIS_EVENT_FRAME:
		printf("frame %s %llu\n", n, (unsigned long long)eis_event_get_time(e));
		break;
	case EIS_EVENT_DEVICE_START_EMULATING:
		printf("start %s %u\n", n, eis_event_emulating_get_sequence(e));
		break;
	case EIS_EVENT_DEVICE_STOP_EMULATING:
		printf("stop %s\n", n);
		break;
	case EIS_EVENT_POINTER_MOTION:
		printf("rel %s %g %g\n", n, eis_event_pointer_get_dx(e), eis_event_pointer_get_dy(e));
		break;
	case EIS_EVENT_POINTER_MOTION_ABSOLUTE:
		printf("abs %s %g %g\n", n, eis_event_pointer_get_absolute_x(e),
		       eis_event_pointer_get_absolute_y(e));
		break;
	case EIS_EVENT_BUTTON_BUTTON:
		printf("button %s %u %d\n", n, eis_event_button_get_button(e),
		       eis_event_button_get_is_press(e) ? 1 : 0);
		break;
	case EIS_EVENT_SCROLL_DELTA:
		printf("scroll %s %g %g\n", n, eis_event_scroll_get_dx(e), eis_event_scroll_get_dy(e));
		break;
	case EIS_EVENT_SCROLL_DISCRETE:
		printf("discrete %s %d %d\n", n, eis_event_scroll_get_discrete_dx(e),
		       eis_event_scroll_get_discrete_dy(e));
		break;
	/* Both kinds of scroll end print the same line, so a test can't tell a cancel from a stop. */
	case EIS_EVENT_SCROLL_STOP:
	case EIS_EVENT_SCROLL_CANCEL:
		printf("scrollstop %s\n", n);
		break;
	case EIS_EVENT_KEYBOARD_KEY:
		printf("key %s %u %d\n", n, eis_event_keyboard_get_key(e),
		       eis_event_keyboard_get_key_is_press(e) ? 1 : 0);
		break;
	case EIS_EVENT_TOUCH_DOWN:
		printf("touchdown %s %u %g %g\n", n, eis_event_touch_get_id(e),
		       eis_event_touch_get_x(e), eis_event_touch_get_y(e));
		break;
	case EIS_EVENT_TOUCH_MOTION:
		printf("touchmotion %s %u %g %g\n", n, eis_event_touch_get_id(e),
		       eis_event_touch_get_x(e), eis_event_touch_get_y(e));
		break;
	case EIS_EVENT_TOUCH_UP:
		printf("touchup %s %u\n", n, eis_event_touch_get_id(e));
		break;
	default:
		/* An event without its own line still shows up, by its number, instead of vanishing. */
		printf("event %d\n", (int)eis_event_get_type(e));
		break;
	}
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: eis_recorder SOCKET_PATH\n");
		return 2;
	}
	/* Standard output is a pipe under a test and would be fully buffered by default, holding lines
	   back from the waiting reader. */
	setvbuf(stdout, NULL, _IOLBF, 0);
	struct eis *eis = eis_new(NULL);
	if (eis_setup_backend_socket(eis, argv[1]) != 0) {
		fprintf(stderr, "eis_recorder: cannot listen on %s\n", argv[1]);
		return 1;
	}
	printf("ready\n");
	char buf[4096];
	size_t have = 0;
	for (;;) {
		struct pollfd fds[2] = {{eis_get_fd(eis), POLLIN, 0}, {0, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0)
			continue;
		/* Tests for any event and not just POLLIN: when the writer closes the pipe, poll reports a
		   hangup, read returns 0 and the loop ends. */
		if (fds[1].revents) {
			ssize_t n = read(0, buf + have, sizeof buf - 1 - have);
			if (n <= 0)
				break;
			have += (size_t)n;
			char *nl;
			/* One read may bring several commands or part of one. From "seat\npi" the loop runs
			   "seat", drops 5 of the 7 bytes and moves "pi" to the front for the next read to
			   complete. */
			while ((nl = memchr(buf, '\n', have))) {
				*nl = 0;
				command(buf);
				eis_dispatch(eis);
				have -= (size_t)(nl + 1 - buf);
				memmove(buf, nl + 1, have);
			}
			/* A full buffer without a newline is thrown away. Kept, it would make the next read
			   ask for 0 bytes, get 0 and end the program. */
			if (have == sizeof buf - 1)
				have = 0;
		}
		eis_dispatch(eis);
		struct eis_event *e;
		while ((e = eis_get_event(eis))) {
			event(e);
			eis_event_unref(e);
		}
	}
	if (client)
		eis_client_unref(client);
	eis_unref(eis);
	return 0;
}
