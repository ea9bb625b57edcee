// exact_peer: a JACK MIDI client for tests that check exact streams, frame offsets and floods.
//
//   exact_peer --name NAME
//
// Opens one client NAME (never starts a server; JACK_DEFAULT_SERVER names it) with the MIDI ports
// NAME:out and NAME:in, and prints "ready <sample_rate> <buffer_size>". Then it reads commands
// on stdin, one a line, and answers each with one line on stdout, in the order of the commands:
//
//   connect-out PORT        NAME:out -> PORT                        ok | error <text>
//   connect-in PORT         PORT -> NAME:in                         ok | error <text>
//   cycle OFF:HEX ...       these events in one process cycle       sent <n> <frame> | error <text>
//   idle N                  the next N cycles send nothing          ok
//   flood EPC CYCLES [CH]   EPC numbered note-ons a cycle           flooded sent= refused= xruns=
//   record lines|count      print arrivals or only count them       ok
//   stats                   counts since the last record command    stats received= ...
//   limits                  the largest event a cycle may hold      limits max_event=<bytes>
//   unregister in|out       the port goes; the client stays         ok | error <text>
//   close-client            jack_client_close alone, no deactivate  ok
//                           (the process stays, answering; only quit is of use after it)
//   quit                    (or stdin closing) close and exit 0
//
// Blank lines are ignored; a line longer than 16 MiB is answered with an error and dropped.
//
// In lines mode (the default) every arrival at NAME:in is printed as it comes, between the
// answers: "recv <absframe> <hex>" ("-" for an empty event), absframe being the first frame of
// the cycle it came in plus its offset. Both modes keep counts over the arrivals since the last
// record command, for floods: flood events are note-ons numbered by their two data bytes
// (0..16383, then 0 again; each flood starts at 0, so a record command goes before each; a note
// off of velocity 64 counts as the note on of velocity 0 that PipeWire's JACK makes it). "stats
// received=<n> repeats=<n> gaps=<n> missing=<n> disorder=<n> xruns=<n> overflow=<n> other=<n>":
// repeats came again, gaps are jumps ahead and missing the numbers they skipped that never came
// later, disorder came after a later one, overflow arrivals this peer could not keep, other
// arrivals that are no flood note-on. Numbers lost after the last one received show only in
// received.
//
// Exit status: 0 after quit (or the end of stdin, or SIGTERM), 2 when the client cannot be
// opened, 3 when the server goes away (after printing "shutdown").
//
// The process callback allocates nothing, locks nothing and prints nothing: commands reach it
// through one ring buffer, and its answers and arrivals come back through two others, which the
// main thread drains.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum {
    COMMAND_RING_BYTES = 8 << 20,
    ARRIVAL_RING_BYTES = 16 << 20,
    ANSWER_RING_BYTES = 1 << 16,
    // Flood events carry a 14-bit number in their two data bytes.
    FLOOD_NUMBERS = 1 << 14,
    FLOOD_HALF = FLOOD_NUMBERS / 2,
    // Bounds that keep a mistyped command from running for hours.
    FLOOD_MAX_EVENTS_PER_CYCLE = 1 << 20,
    IDLE_MAX_CYCLES = 1 << 24,
    // Twice the hex of the largest cycle line the command ring takes, and then some.
    LINE_MAX_BYTES = 16 << 20,
};

// ---- What the main thread and the process callback pass each other ----------------------------

enum work_kind { WORK_NONE, WORK_CYCLE, WORK_IDLE, WORK_FLOOD };

// A queued command. A cycle's payload follows it: for each event {offset, size} and its bytes.
struct work_header {
    uint32_t kind;
    uint32_t payload;
    uint32_t a;  // cycle: line number; idle: cycles; flood: events per cycle
    uint32_t b;  // cycle: event count; flood: cycles
    uint32_t c;  // flood: channel
};

struct event_header {
    uint32_t offset;
    uint32_t size;
};

enum answer_kind { ANSWER_SENT, ANSWER_RESERVE_FAILED, ANSWER_IDLE_DONE, ANSWER_FLOODED };

struct answer {
    uint32_t kind;
    uint32_t line;
    uint32_t frame;
    uint64_t sent;
    uint64_t refused;
    uint64_t xruns;
};

// An arrival at NAME:in; its bytes follow.
struct arrival_header {
    uint32_t frame;
    uint32_t size;
};

static jack_client_t* client;
static jack_port_t* out_port;
static jack_port_t* in_port;
static jack_ringbuffer_t* commands;
static jack_ringbuffer_t* answers;
static jack_ringbuffer_t* arrivals;

static atomic_uint_fast64_t xruns;
static atomic_uint_fast64_t arrivals_overflowed;
static atomic_uint buffer_size;
static atomic_size_t max_event_size;  // what one event of an empty cycle may hold
static atomic_int server_gone;
// Set before a port is unregistered: the process callback leaves it alone from then on.
static atomic_int in_port_gone;
static atomic_int out_port_gone;
static atomic_uint_fast64_t cycles_run;
static volatile sig_atomic_t stop_requested;

// ---- The process callback's side ---------------------------------------------------------------

// The command being carried out; only the process callback touches it.
static struct {
    struct work_header header;
    uint32_t cycles_left;
    uint32_t next_number;
    uint64_t sent;
    uint64_t refused;
    uint64_t xruns_at_start;
} work;

static void post_answer(uint32_t kind, uint32_t line, uint32_t frame) {
    struct answer a = {kind, line, frame, work.sent, work.refused, 0};
    if (kind == ANSWER_FLOODED) {
        a.xruns = atomic_load(&xruns) - work.xruns_at_start;
    }
    // take_work() made sure there is room for it.
    jack_ringbuffer_write(answers, (const char*)&a, sizeof a);
}

static int take_work(void) {
    struct work_header header;
    if (jack_ringbuffer_write_space(answers) < sizeof(struct answer) ||
        jack_ringbuffer_peek(commands, (char*)&header, sizeof header) < sizeof header ||
        jack_ringbuffer_read_space(commands) < sizeof header + header.payload) {
        return 0;
    }
    jack_ringbuffer_read_advance(commands, sizeof header);
    work.header = header;
    work.cycles_left = header.kind == WORK_FLOOD  ? header.b
                       : header.kind == WORK_IDLE ? header.a
                                                  : 0;
    work.next_number = 0;
    work.sent = 0;
    work.refused = 0;
    work.xruns_at_start = atomic_load(&xruns);
    return 1;
}

// libjack logs every reserve it refuses, which costs the real-time thread a formatted message and
// floods stderr; so an event that cannot fit is refused here without asking.
static jack_midi_data_t* reserve(void* out, jack_nframes_t nframes, uint32_t offset,
                                 uint32_t size) {
    const size_t room = jack_midi_max_event_size(out);
    if (offset >= nframes || room == 0 || room < size) {
        return NULL;
    }
    return jack_midi_event_reserve(out, offset, size);
}

// All of a cycle line's events or, when one does not fit, none of them.
static void send_cycle(void* out, jack_nframes_t nframes, jack_nframes_t frame) {
    int failed = 0;
    for (uint32_t i = 0; i < work.header.b; ++i) {
        struct event_header event;
        jack_ringbuffer_read(commands, (char*)&event, sizeof event);
        jack_midi_data_t* data = failed ? NULL : reserve(out, nframes, event.offset, event.size);
        if (data == NULL) {
            failed = 1;
            jack_ringbuffer_read_advance(commands, event.size);
        } else {
            jack_ringbuffer_read(commands, (char*)data, event.size);
        }
    }
    if (failed) {
        jack_midi_clear_buffer(out);
    }
    post_answer(failed ? ANSWER_RESERVE_FAILED : ANSWER_SENT, work.header.a, frame);
}

static void flood_cycle(void* out, jack_nframes_t nframes) {
    const uint32_t count = work.header.a;
    for (uint32_t i = 0; i < count; ++i) {
        const jack_nframes_t offset = (jack_nframes_t)((uint64_t)i * nframes / count);
        jack_midi_data_t* data = reserve(out, nframes, offset, 3);
        if (data == NULL) {
            ++work.refused;
        } else {
            data[0] = (jack_midi_data_t)(0x90 | work.header.c);
            data[1] = (jack_midi_data_t)((work.next_number >> 7) & 0x7f);
            data[2] = (jack_midi_data_t)(work.next_number & 0x7f);
            ++work.sent;
        }
        work.next_number = (work.next_number + 1) % FLOOD_NUMBERS;
    }
}

static void keep_arrivals(void* in, jack_nframes_t frame) {
    const uint32_t count = jack_midi_get_event_count(in);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, in, i) != 0) {
            continue;
        }
        const struct arrival_header header = {frame + event.time, (uint32_t)event.size};
        if (jack_ringbuffer_write_space(arrivals) < sizeof header + event.size) {
            atomic_fetch_add(&arrivals_overflowed, 1);
            continue;
        }
        jack_ringbuffer_write(arrivals, (const char*)&header, sizeof header);
        jack_ringbuffer_write(arrivals, (const char*)event.buffer, event.size);
    }
}

// One command's share of this cycle. Commands that take no cycle (idle 0, a flood of 0 cycles)
// are answered at once and the next one is taken in the same cycle.
static void do_work(void* out, jack_nframes_t nframes, jack_nframes_t frame) {
    for (;;) {
        if (work.header.kind == WORK_NONE && !take_work()) {
            return;
        }
        const uint32_t kind = work.header.kind;
        if (kind == WORK_CYCLE) {
            send_cycle(out, nframes, frame);
            work.header.kind = WORK_NONE;
            return;
        }
        const uint32_t done = kind == WORK_FLOOD ? ANSWER_FLOODED : ANSWER_IDLE_DONE;
        if (work.cycles_left == 0) {
            post_answer(done, 0, frame);
            work.header.kind = WORK_NONE;
            continue;
        }
        if (kind == WORK_FLOOD) {
            flood_cycle(out, nframes);
        }
        if (--work.cycles_left == 0) {
            post_answer(done, 0, frame);
            work.header.kind = WORK_NONE;
        }
        return;
    }
}

static int process(jack_nframes_t nframes, void* arg) {
    (void)arg;
    const jack_nframes_t frame = jack_last_frame_time(client);
    if (!atomic_load(&in_port_gone)) {
        keep_arrivals(jack_port_get_buffer(in_port, nframes), frame);
    }
    if (!atomic_load(&out_port_gone)) {
        void* out = jack_port_get_buffer(out_port, nframes);
        jack_midi_clear_buffer(out);
        atomic_store(&max_event_size, jack_midi_max_event_size(out));
        do_work(out, nframes, frame);
    }
    atomic_fetch_add(&cycles_run, 1);
    return 0;
}

static int on_xrun(void* arg) {
    (void)arg;
    atomic_fetch_add(&xruns, 1);
    return 0;
}

static int on_buffer_size(jack_nframes_t nframes, void* arg) {
    (void)arg;
    atomic_store(&buffer_size, nframes);
    return 0;
}

static void on_shutdown(void* arg) {
    (void)arg;
    atomic_store(&server_gone, 1);
}

static void on_jack_message(const char* message) {
    fprintf(stderr, "exact_peer: jack: %s\n", message);
}

static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

// ---- The main thread's side --------------------------------------------------------------------

static uint32_t lines_queued;   // cycle lines handed to the process callback
static uint64_t work_queued;    // commands handed to it
static uint64_t work_answered;  // and answered by it
static int stdout_broken;

static enum { RECORD_LINES, RECORD_COUNT } record_mode = RECORD_LINES;

// Counts over every arrival since the last record command. Flood numbers are tracked in a
// window: a number up to half the range ahead of the expected one skips the numbers between
// (a gap), one behind it was seen before (a repeat) or comes late (disorder, no longer missing).
static struct {
    uint64_t received;
    uint64_t repeats;
    uint64_t gaps;
    uint64_t missing;
    uint64_t disorder;
    uint64_t other;
    uint64_t xruns_base;
    uint64_t overflow_base;
    uint32_t expected;
    unsigned char seen[FLOOD_NUMBERS];
} stats;

static void reset_stats(void) {
    memset(&stats, 0, sizeof stats);
    stats.xruns_base = atomic_load(&xruns);
    stats.overflow_base = atomic_load(&arrivals_overflowed);
}

static void count_arrival(const unsigned char* bytes, uint32_t size) {
    ++stats.received;
    // PipeWire's JACK hands a note on of velocity 0 on as a note off of velocity 64: a flood's
    // own number k * 128 arrives so.
    const int released = size == 3 && (bytes[0] & 0xf0) == 0x80 && bytes[2] == 0x40;
    if (size != 3 || ((bytes[0] & 0xf0) != 0x90 && !released) || bytes[1] > 0x7f ||
        bytes[2] > 0x7f) {
        ++stats.other;
        return;
    }
    const uint32_t number = ((uint32_t)bytes[1] << 7) | (released ? 0 : bytes[2]);
    const uint32_t ahead = (number - stats.expected) % FLOOD_NUMBERS;
    if (ahead < FLOOD_HALF) {
        if (ahead > 0) {
            ++stats.gaps;
            stats.missing += ahead;
        }
        // The numbers that move out of the window behind become the ones expected next time
        // round, so they are not seen yet.
        for (uint32_t i = 0; i <= ahead; ++i) {
            stats.seen[(stats.expected + FLOOD_HALF + i) % FLOOD_NUMBERS] = 0;
        }
        stats.seen[number] = 1;
        stats.expected = (number + 1) % FLOOD_NUMBERS;
    } else if (stats.seen[number]) {
        ++stats.repeats;
    } else {
        ++stats.disorder;
        if (stats.missing > 0) {
            --stats.missing;
        }
        stats.seen[number] = 1;
    }
}

static void vsay(const char* format, va_list args) {
    if (stdout_broken) {
        return;
    }
    vprintf(format, args);
    putchar('\n');
    if (fflush(stdout) != 0 || ferror(stdout)) {
        stdout_broken = 1;
    }
}

static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsay(format, args);
    va_end(args);
}

static void print_arrival(uint32_t frame, const unsigned char* bytes, uint32_t size) {
    static char* text;
    static size_t capacity;
    if (size == 0) {
        say("recv %" PRIu32 " -", frame);
        return;
    }
    if (text == NULL || capacity < 2 * (size_t)size + 1) {
        char* larger = realloc(text, 2 * (size_t)size + 1);
        if (larger == NULL) {
            say("recv %" PRIu32 " ?", frame);
            return;
        }
        text = larger;
        capacity = 2 * (size_t)size + 1;
    }
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < size; ++i) {
        text[2 * (size_t)i] = digits[bytes[i] >> 4];
        text[2 * (size_t)i + 1] = digits[bytes[i] & 0x0f];
    }
    text[2 * (size_t)size] = '\0';
    say("recv %" PRIu32 " %s", frame, text);
}

static void drain_arrivals(void) {
    static unsigned char* bytes;
    static size_t capacity;
    struct arrival_header header;
    while (jack_ringbuffer_peek(arrivals, (char*)&header, sizeof header) == sizeof header &&
           jack_ringbuffer_read_space(arrivals) >= sizeof header + header.size) {
        jack_ringbuffer_read_advance(arrivals, sizeof header);
        if (capacity < header.size) {
            unsigned char* larger = realloc(bytes, header.size);
            if (larger == NULL) {
                fprintf(stderr, "exact_peer: out of memory for a %" PRIu32 "-byte event\n",
                        header.size);
                exit(1);
            }
            bytes = larger;
            capacity = header.size;
        }
        jack_ringbuffer_read(arrivals, (char*)bytes, header.size);
        count_arrival(bytes, header.size);
        if (record_mode == RECORD_LINES) {
            print_arrival(header.frame, bytes, header.size);
        }
    }
}

static void drain_answers(void) {
    struct answer a;
    while (jack_ringbuffer_read_space(answers) >= sizeof a) {
        jack_ringbuffer_read(answers, (char*)&a, sizeof a);
        ++work_answered;
        switch (a.kind) {
            case ANSWER_SENT:
                say("sent %" PRIu32 " %" PRIu32, a.line, a.frame);
                break;
            case ANSWER_RESERVE_FAILED:
                say("error reserve");
                break;
            case ANSWER_IDLE_DONE:
                say("ok");
                break;
            case ANSWER_FLOODED:
                say("flooded sent=%" PRIu64 " refused=%" PRIu64 " xruns=%" PRIu64, a.sent,
                    a.refused, a.xruns);
                break;
        }
    }
}

static void close_and_exit(int code) {
    if (client != NULL) {
        jack_deactivate(client);
        jack_client_close(client);
    }
    fflush(stdout);
    exit(code);
}

// Prints what the process callback has left for us, then waits a little.
static void pump(int wait_ms) {
    drain_answers();
    drain_arrivals();
    if (atomic_load(&server_gone)) {
        drain_answers();
        drain_arrivals();
        say("shutdown");
        // The server is gone, and with it the client: there is nothing left to close.
        _exit(3);
    }
    if (stop_requested) {
        close_and_exit(0);
    }
    if (wait_ms > 0) {
        const struct timespec pause = {0, wait_ms * 1000000L};
        nanosleep(&pause, NULL);
    }
}

// Answers go out in the order of the commands, so one the main thread answers itself waits until
// the process callback has answered everything queued before it.
static void wait_for_queued_work(void) {
    while (work_answered < work_queued && !stdout_broken) {
        pump(1);
    }
    drain_arrivals();
}

static void answer_now(const char* format, ...) {
    wait_for_queued_work();
    va_list args;
    va_start(args, format);
    vsay(format, args);
    va_end(args);
}

static void queue_work(const void* record, size_t size) {
    while (jack_ringbuffer_write_space(commands) < size) {
        pump(1);
    }
    jack_ringbuffer_write(commands, record, size);
    ++work_queued;
}

// A whole decimal number in [0, max]; 0 when the text is not one.
static int parse_number(const char* text, uint64_t max, uint64_t* value) {
    if (*text < '0' || *text > '9') {
        return 0;
    }
    errno = 0;
    char* end;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max) {
        return 0;
    }
    *value = parsed;
    return 1;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

static void command_cycle(char** words, int count) {
    const jack_nframes_t nframes = atomic_load(&buffer_size);
    size_t size = sizeof(struct work_header);
    for (int i = 0; i < count; ++i) {
        const char* colon = strchr(words[i], ':');
        const size_t digits = colon == NULL ? 0 : strlen(colon + 1);
        if (colon == NULL || digits % 2 != 0) {
            answer_now("error bad event %s (want OFFSET:HEX)", words[i]);
            return;
        }
        size += sizeof(struct event_header) + digits / 2;
    }
    if (size > COMMAND_RING_BYTES / 2) {
        answer_now("error cycle too large (%zu bytes)", size);
        return;
    }
    char* record = malloc(size);
    if (record == NULL) {
        answer_now("error out of memory");
        return;
    }
    char* at = record + sizeof(struct work_header);
    uint64_t previous = 0;
    for (int i = 0; i < count; ++i) {
        char* colon = strchr(words[i], ':');
        *colon = '\0';
        uint64_t offset;
        if (!parse_number(words[i], UINT32_MAX, &offset)) {
            *colon = ':';
            answer_now("error bad offset in %s", words[i]);
            free(record);
            return;
        }
        if (offset >= nframes) {
            answer_now("error offset %" PRIu64 " is beyond the cycle of %" PRIu32 " frames", offset,
                       nframes);
            free(record);
            return;
        }
        if (offset < previous) {
            answer_now("error offset %" PRIu64 " comes before %" PRIu64
                       ": offsets must not decrease",
                       offset, previous);
            free(record);
            return;
        }
        previous = offset;
        const char* hex = colon + 1;
        const struct event_header event = {(uint32_t)offset, (uint32_t)(strlen(hex) / 2)};
        memcpy(at, &event, sizeof event);
        at += sizeof event;
        for (size_t j = 0; j < event.size; ++j) {
            const int high = hex_digit(hex[2 * j]);
            const int low = hex_digit(hex[2 * j + 1]);
            if (high < 0 || low < 0) {
                answer_now("error bad hex %s", hex);
                free(record);
                return;
            }
            *at++ = (char)(high << 4 | low);
        }
    }
    const struct work_header header = {WORK_CYCLE, (uint32_t)(size - sizeof header), ++lines_queued,
                                       (uint32_t)count, 0};
    memcpy(record, &header, sizeof header);
    queue_work(record, size);
    free(record);
}

static void command_idle(char** words, int count) {
    uint64_t cycles;
    if (count != 1 || !parse_number(words[0], IDLE_MAX_CYCLES, &cycles)) {
        answer_now("error usage: idle N (0..%d)", IDLE_MAX_CYCLES);
        return;
    }
    const struct work_header header = {WORK_IDLE, 0, (uint32_t)cycles, 0, 0};
    queue_work(&header, sizeof header);
}

static void command_flood(char** words, int count) {
    uint64_t per_cycle, cycles, channel = 0;
    if (count < 2 || count > 3 || !parse_number(words[0], FLOOD_MAX_EVENTS_PER_CYCLE, &per_cycle) ||
        per_cycle == 0 || !parse_number(words[1], IDLE_MAX_CYCLES, &cycles) ||
        (count == 3 && !parse_number(words[2], 15, &channel))) {
        answer_now("error usage: flood EVENTS_PER_CYCLE CYCLES [CHANNEL 0..15]");
        return;
    }
    const struct work_header header = {WORK_FLOOD, 0, (uint32_t)per_cycle, (uint32_t)cycles,
                                       (uint32_t)channel};
    queue_work(&header, sizeof header);
}

static void command_connect(char** words, int count, int outgoing) {
    if (count != 1) {
        answer_now("error usage: %s PORT", outgoing ? "connect-out" : "connect-in");
        return;
    }
    wait_for_queued_work();
    const char* own = jack_port_name(outgoing ? out_port : in_port);
    const char* source = outgoing ? own : words[0];
    const char* destination = outgoing ? words[0] : own;
    if (jack_port_by_name(client, words[0]) == NULL) {
        answer_now("error no port %s", words[0]);
        return;
    }
    const int result = jack_connect(client, source, destination);
    if (result == 0 || result == EEXIST) {
        answer_now("ok");
    } else {
        answer_now("error cannot connect %s to %s (%d)", source, destination, result);
    }
}

static void command_record(char** words, int count) {
    if (count != 1 || (strcmp(words[0], "lines") != 0 && strcmp(words[0], "count") != 0)) {
        answer_now("error usage: record lines|count");
        return;
    }
    // What arrived before the command is still handled the old way.
    wait_for_queued_work();
    record_mode = strcmp(words[0], "lines") == 0 ? RECORD_LINES : RECORD_COUNT;
    reset_stats();
    answer_now("ok");
}

static void command_stats(int count) {
    if (count != 0) {
        answer_now("error usage: stats");
        return;
    }
    wait_for_queued_work();
    answer_now("stats received=%" PRIu64 " repeats=%" PRIu64 " gaps=%" PRIu64 " missing=%" PRIu64
               " disorder=%" PRIu64 " xruns=%" PRIu64 " overflow=%" PRIu64 " other=%" PRIu64,
               stats.received, stats.repeats, stats.gaps, stats.missing, stats.disorder,
               (uint64_t)atomic_load(&xruns) - stats.xruns_base,
               (uint64_t)atomic_load(&arrivals_overflowed) - stats.overflow_base, stats.other);
}

static void command_limits(int count) {
    if (count != 0) {
        answer_now("error usage: limits");
        return;
    }
    answer_now("limits max_event=%zu", (size_t)atomic_load(&max_event_size));
}

static void command_unregister(char** words, int count) {
    const int input = count == 1 && strcmp(words[0], "in") == 0;
    if (count != 1 || (!input && strcmp(words[0], "out") != 0)) {
        answer_now("error usage: unregister in|out");
        return;
    }
    atomic_int* gone = input ? &in_port_gone : &out_port_gone;
    if (client == NULL || atomic_exchange(gone, 1)) {
        answer_now("error the port is not there");
        return;
    }
    // The cycle that may still use the port ends before it goes (or the server is stopped).
    const uint_fast64_t seen = atomic_load(&cycles_run);
    for (int i = 0; i < 1000 && atomic_load(&cycles_run) < seen + 2; ++i) {
        pump(1);
    }
    const int result = jack_port_unregister(client, input ? in_port : out_port);
    if (result == 0) {
        answer_now("ok");
    } else {
        answer_now("error cannot unregister the port (%d)", result);
    }
}

// As a program that ends its session without deactivating first; the process stays.
static void command_close_client(int count) {
    if (count != 0) {
        answer_now("error usage: close-client");
        return;
    }
    wait_for_queued_work();
    if (client != NULL) {
        jack_client_close(client);
        client = NULL;
    }
    answer_now("ok");
}

// Splits a line into words in place; returns how many (at most max).
static int split_words(char* line, char** words, int max) {
    int count = 0;
    char* saved;
    for (char* word = strtok_r(line, " \t\r", &saved); word != NULL && count < max;
         word = strtok_r(NULL, " \t\r", &saved)) {
        words[count++] = word;
    }
    return count;
}

static void handle_line(char* line) {
    static char** words;
    static int capacity;
    // Every word is followed by a blank or the end, so a line has at most half its length of them
    // (and its length is at most LINE_MAX_BYTES plus one read).
    const int needed = (int)(strlen(line) / 2 + 2);
    if (words == NULL || needed > capacity) {
        char** larger = realloc(words, (size_t)needed * sizeof *words);
        if (larger == NULL) {
            answer_now("error out of memory");
            return;
        }
        words = larger;
        capacity = needed;
    }
    const int count = split_words(line, words, capacity);
    if (count == 0) {
        return;
    }
    const char* command = words[0];
    char** arguments = words + 1;
    const int argument_count = count - 1;
    if (strcmp(command, "cycle") == 0) {
        command_cycle(arguments, argument_count);
    } else if (strcmp(command, "idle") == 0) {
        command_idle(arguments, argument_count);
    } else if (strcmp(command, "flood") == 0) {
        command_flood(arguments, argument_count);
    } else if (strcmp(command, "connect-out") == 0) {
        command_connect(arguments, argument_count, 1);
    } else if (strcmp(command, "connect-in") == 0) {
        command_connect(arguments, argument_count, 0);
    } else if (strcmp(command, "record") == 0) {
        command_record(arguments, argument_count);
    } else if (strcmp(command, "stats") == 0) {
        command_stats(argument_count);
    } else if (strcmp(command, "limits") == 0) {
        command_limits(argument_count);
    } else if (strcmp(command, "unregister") == 0) {
        command_unregister(arguments, argument_count);
    } else if (strcmp(command, "close-client") == 0) {
        command_close_client(argument_count);
    } else if (strcmp(command, "quit") == 0) {
        wait_for_queued_work();
        close_and_exit(0);
    } else {
        answer_now("error unknown command");
    }
}

// Reads stdin without blocking the printing of arrivals; runs each whole line as it comes.
static void run_commands(void) {
    size_t capacity = 1 << 16;
    size_t length = 0;
    char* buffer = malloc(capacity);
    if (buffer == NULL) {
        fprintf(stderr, "exact_peer: out of memory\n");
        close_and_exit(1);
    }
    int input_open = 1;
    int discarding = 0;  // the rest of a line that was too long
    while (input_open) {
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, 1);
        pump(0);
        if (stdout_broken) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        if (capacity - length < 4096) {
            char* larger = realloc(buffer, capacity * 2);
            if (larger == NULL) {
                fprintf(stderr, "exact_peer: out of memory for a command line\n");
                close_and_exit(1);
            }
            buffer = larger;
            capacity *= 2;
        }
        const ssize_t got = read(STDIN_FILENO, buffer + length, capacity - length - 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            input_open = 0;
            // A last line without its newline still counts.
            buffer[length++] = '\n';
        } else {
            length += (size_t)got;
        }
        if (discarding) {
            const char* end = memchr(buffer, '\n', length);
            if (end == NULL) {
                length = 0;
                continue;
            }
            discarding = 0;
            length -= (size_t)(end + 1 - buffer);
            memmove(buffer, end + 1, length);
        }
        size_t start = 0;
        for (size_t i = 0; i < length; ++i) {
            if (buffer[i] == '\n') {
                buffer[i] = '\0';
                handle_line(buffer + start);
                start = i + 1;
            }
        }
        memmove(buffer, buffer + start, length - start);
        length -= start;
        if (length > LINE_MAX_BYTES) {
            answer_now("error line too long (over %d bytes)", LINE_MAX_BYTES);
            discarding = 1;
            length = 0;
        }
    }
    free(buffer);
    wait_for_queued_work();
}

static void fail_to_start(const char* what) {
    fprintf(stderr, "exact_peer: %s\n", what);
    say("error %s", what);
    close_and_exit(2);
}

int main(int argc, char** argv) {
    const char* name = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else {
            fprintf(stderr, "usage: exact_peer --name NAME\n");
            return 2;
        }
    }
    if (name == NULL || *name == '\0') {
        fprintf(stderr, "usage: exact_peer --name NAME\n");
        return 2;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    // A reader that went away is seen as a failed write, not as a signal that kills us with the
    // client still open.
    signal(SIGPIPE, SIG_IGN);

    // libjack's own messages go to stderr: stdout carries only the answers.
    jack_set_error_function(on_jack_message);
    jack_set_info_function(on_jack_message);
    jack_status_t status;
    client = jack_client_open(name, JackNoStartServer | JackUseExactName, &status);
    if (client == NULL) {
        char what[128];
        snprintf(what, sizeof what, "cannot open the JACK client %s (status 0x%x)", name,
                 (unsigned)status);
        fail_to_start(what);
    }
    commands = jack_ringbuffer_create(COMMAND_RING_BYTES);
    answers = jack_ringbuffer_create(ANSWER_RING_BYTES);
    arrivals = jack_ringbuffer_create(ARRIVAL_RING_BYTES);
    if (commands == NULL || answers == NULL || arrivals == NULL) {
        fail_to_start("out of memory for the ring buffers");
    }
    // Locked, so that the process callback never waits for a page of them.
    jack_ringbuffer_mlock(commands);
    jack_ringbuffer_mlock(answers);
    jack_ringbuffer_mlock(arrivals);
    out_port = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    in_port = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (out_port == NULL || in_port == NULL) {
        fail_to_start("cannot register the ports");
    }
    atomic_store(&buffer_size, jack_get_buffer_size(client));
    reset_stats();
    jack_set_process_callback(client, process, NULL);
    jack_set_xrun_callback(client, on_xrun, NULL);
    jack_set_buffer_size_callback(client, on_buffer_size, NULL);
    jack_on_shutdown(client, on_shutdown, NULL);
    if (jack_activate(client) != 0) {
        fail_to_start("cannot activate the JACK client");
    }
    say("ready %" PRIu32 " %" PRIu32, jack_get_sample_rate(client), atomic_load(&buffer_size));

    run_commands();
    close_and_exit(0);
}
