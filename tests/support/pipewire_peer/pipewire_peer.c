// pipewire_peer: a PipeWire MIDI program for tests, a node with one port that sends and one that
// receives, coded on its own (not with the program's codec).
//
//   pipewire_peer NAME [bytes|ump|auto [timing|record]]
//
// Makes the node NAME with the MIDI ports NAME:send and NAME:receive, in "8 bit raw midi" or
// "32 bit raw UMP" (by default UMP where the library is 1.4 or later, else bytes), and prints
// "ready" once the server has them. Then it reads commands on stdin, one a line:
//
//   send HEX...        these events in the next quantum, at offsets 0, 1, ...    ok
//   sendat OFF HEX...  the same at offsets OFF, OFF + 1, ...                     ok
//   remove send|receive   that port goes; the node stays                          ok
//   flood EPQ QUANTA   EPQ numbered note-ons (channel 2) a quantum for QUANTA quanta;
//                      answered once the last has gone                          ok
//   count              from now on arrivals are counted, not printed             ok
//   counted            "counted N": the arrivals since count                     ok
//   arm                with record: once four quanta were silent, the next sound
//                      heard is said ("onset POS")                               ok
//   quit               (or stdin closing) disconnect and exit 0
//
// Every event that reaches NAME:receive is printed as it comes: "recv HEX". With timing, the
// driver's position of its quantum plus its offset follows ("recv HEX POS"), and each quantum
// that sends prints "sent POS" for its first event. With record the node has an audio input
// too, NAME:record, and after arm the driver's position of the first sample above -80 dBFS is
// printed once, "onset POS". A system exclusive
// that comes in UMP packets is printed whole once its last packet is in.
//
// The process callback runs in PipeWire's real-time thread, as a MIDI program's does (so that its
// links are not made asynchronous): the main thread hands it each batch of events to send
// through one atomic count, and it prints what arrives itself.
#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <inttypes.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CONTROL_UMP 4u
#define MAX_EVENTS 4096
#define MAX_EVENT 70000

struct event {
    size_t size;
    uint8_t* bytes;
};

struct peer {
    struct pw_thread_loop* loop;
    struct pw_filter* filter;
    _Atomic(void*) send;
    _Atomic(void*) receive;
    int ump;
    struct event queue[MAX_EVENTS];
    size_t queued;         // the main thread's batch being made
    atomic_size_t handed;  // the batch handed to the process callback; 0 once sent
    uint8_t exclusive[MAX_EVENT];
    size_t exclusive_size;
    int done_seq;
    uint32_t send_offset;  // where the queued events start in their quantum
};

// With timing: the driver's position of the quantum being processed, and the offset of the
// control being read.
static int timing;
static int recording;
static atomic_uint flood_quanta;  // quanta of the flood still to send
static uint32_t flood_per_quantum;
static atomic_int counting;
static atomic_ullong counted;
static atomic_int armed;  // 1: waiting for silence, 2: listening for the onset
static uint32_t quiet_quanta;
static void* record_port;
static uint64_t quantum_position;
static uint32_t control_offset;

static void print_event(const uint8_t* bytes, size_t size) {
    if (atomic_load(&counting)) {
        atomic_fetch_add(&counted, 1);
        return;
    }
    printf("recv ");
    if (size == 0) {
        printf("-");
    }
    for (size_t i = 0; i < size; ++i) {
        printf("%02x", bytes[i]);
    }
    if (timing) {
        printf(" %" PRIu64, quantum_position + control_offset);
    }
    printf("\n");
    fflush(stdout);
}

static size_t short_length(uint8_t status) {
    if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) {
        return 3;
    }
    if (status < 0xE0 || status == 0xF1 || status == 0xF3) {
        return 2;
    }
    return 1;
}

static void receive_ump(struct peer* peer, const uint32_t* words, size_t count) {
    size_t i = 0;
    while (i < count) {
        const uint32_t word = words[i];
        const unsigned type = word >> 28;
        if (type == 1 || type == 2) {
            const uint8_t bytes[3] = {(uint8_t)(word >> 16), (uint8_t)(word >> 8), (uint8_t)word};
            print_event(bytes, short_length(bytes[0]));
            i += 1;
        } else if (type == 3 && i + 1 < count) {
            const unsigned status = (word >> 20) & 0xF;
            const unsigned n = (word >> 16) & 0xF;
            const uint8_t data[6] = {(uint8_t)(word >> 8),          (uint8_t)word,
                                     (uint8_t)(words[i + 1] >> 24), (uint8_t)(words[i + 1] >> 16),
                                     (uint8_t)(words[i + 1] >> 8),  (uint8_t)words[i + 1]};
            if (status == 0 || status == 1) {
                peer->exclusive_size = 0;
                peer->exclusive[peer->exclusive_size++] = 0xF0;
            }
            for (unsigned k = 0; k < n && k < 6 && peer->exclusive_size < MAX_EVENT - 1; ++k) {
                peer->exclusive[peer->exclusive_size++] = data[k];
            }
            if (status == 0 || status == 3) {
                peer->exclusive[peer->exclusive_size++] = 0xF7;
                print_event(peer->exclusive, peer->exclusive_size);
            }
            i += 2;
        } else {
            print_event(NULL, 0);
            i += (type >= 3) ? 2 : 1;
        }
    }
}

static void write_event(struct spa_pod_builder* builder, uint32_t offset, const struct event* event,
                        int ump) {
    if (!ump) {
        spa_pod_builder_control(builder, offset, SPA_CONTROL_Midi);
        spa_pod_builder_bytes(builder, event->bytes, (uint32_t)event->size);
        return;
    }
    const uint8_t status = event->bytes[0];
    if (status != 0xF0) {
        const uint32_t type = status >= 0xF0 ? 1u : 2u;
        uint32_t word = (type << 28) | ((uint32_t)status << 16);
        if (event->size > 1) {
            word |= (uint32_t)event->bytes[1] << 8;
        }
        if (event->size > 2) {
            word |= event->bytes[2];
        }
        spa_pod_builder_control(builder, offset, CONTROL_UMP);
        spa_pod_builder_bytes(builder, &word, sizeof word);
        return;
    }
    // F0 data... F7: six data bytes a packet.
    const uint8_t* data = event->bytes + 1;
    const size_t total = event->size >= 2 ? event->size - 2 : 0;
    size_t at = 0;
    do {
        const size_t n = total - at > 6 ? 6 : total - at;
        const int first = at == 0;
        const int last = at + n == total;
        const uint32_t status_nibble = first && last ? 0 : first ? 1 : last ? 3 : 2;
        uint8_t b[6] = {0};
        memcpy(b, data + at, n);
        uint32_t packet[2];
        packet[0] =
            (3u << 28) | (status_nibble << 20) | ((uint32_t)n << 16) | ((uint32_t)b[0] << 8) | b[1];
        packet[1] = ((uint32_t)b[2] << 24) | ((uint32_t)b[3] << 16) | ((uint32_t)b[4] << 8) | b[5];
        spa_pod_builder_control(builder, offset, CONTROL_UMP);
        spa_pod_builder_bytes(builder, packet, sizeof packet);
        at += n;
    } while (at < total);
}

static void on_process(void* data, struct spa_io_position* position) {
    struct peer* peer = data;
    quantum_position = position ? position->clock.position : 0;
    void* receive = atomic_load(&peer->receive);
    if (record_port) {
        const uint32_t frames = position ? (uint32_t)position->clock.duration : 0;
        const float* samples = pw_filter_get_dsp_buffer(record_port, frames);
        int heard = 0;
        for (uint32_t i = 0; samples && i < frames && !heard; ++i) {
            if (samples[i] > 1e-4f || samples[i] < -1e-4f) {
                heard = 1;
                if (atomic_load(&armed) == 2) {
                    atomic_store(&armed, 0);
                    printf("onset %" PRIu64 "\n", quantum_position + i);
                    fflush(stdout);
                }
            }
        }
        quiet_quanta = heard ? 0 : quiet_quanta + 1;
        if (atomic_load(&armed) == 1 && quiet_quanta >= 4) {
            atomic_store(&armed, 2);
        }
    }
    void* send = atomic_load(&peer->send);
    if (receive) {
        struct pw_buffer* buffer = pw_filter_dequeue_buffer(receive);
        if (buffer) {
            struct spa_data* d = &buffer->buffer->datas[0];
            struct spa_pod* pod =
                spa_pod_from_data(d->data, d->maxsize, d->chunk->offset, d->chunk->size);
            if (pod && spa_pod_is_sequence(pod)) {
                struct spa_pod_control* c;
                SPA_POD_SEQUENCE_FOREACH((struct spa_pod_sequence*)pod, c) {
                    const void* body = SPA_POD_BODY(&c->value);
                    const uint32_t size = SPA_POD_BODY_SIZE(&c->value);
                    control_offset = c->offset;
                    if (c->type == SPA_CONTROL_Midi) {
                        print_event(body, size);
                    } else if (c->type == CONTROL_UMP) {
                        receive_ump(peer, body, size / 4);
                    }
                }
            }
            pw_filter_queue_buffer(receive, buffer);
        }
    }
    if (send) {
        struct pw_buffer* buffer = pw_filter_dequeue_buffer(send);
        const size_t handed = atomic_load(&peer->handed);
        if (buffer) {
            struct spa_data* d = &buffer->buffer->datas[0];
            struct spa_pod_builder builder;
            struct spa_pod_frame frame;
            spa_pod_builder_init(&builder, d->data, d->maxsize);
            spa_pod_builder_push_sequence(&builder, &frame, 0);
            if (timing && handed > 0) {
                printf("sent %" PRIu64 "\n", quantum_position + peer->send_offset);
                fflush(stdout);
            }
            for (size_t i = 0; i < handed; ++i) {
                write_event(&builder, peer->send_offset + (uint32_t)i, &peer->queue[i], peer->ump);
                free(peer->queue[i].bytes);
            }
            if (handed > 0) {
                atomic_store(&peer->handed, 0);
            }
            if (atomic_load(&flood_quanta) > 0) {
                for (uint32_t k = 0; k < flood_per_quantum; ++k) {
                    uint8_t bytes[3] = {0x91, (uint8_t)(k % 128), (uint8_t)(1 + k % 127)};
                    const struct event note = {3, bytes};
                    write_event(&builder, k, &note, peer->ump);
                }
                atomic_fetch_sub(&flood_quanta, 1);
            }
            spa_pod_builder_pop(&builder, &frame);
            d->chunk->offset = 0;
            d->chunk->size = builder.state.offset;
            d->chunk->stride = 1;
            pw_filter_queue_buffer(send, buffer);
        }
    }
}

static void on_done(void* data, uint32_t id, int seq) {
    struct peer* peer = data;
    if (id == PW_ID_CORE) {
        peer->done_seq = seq;
        pw_thread_loop_signal(peer->loop, false);
    }
}

static void on_error(void* data, uint32_t id, int seq, int res, const char* message) {
    (void)seq;
    (void)message;
    struct peer* peer = data;
    if (id == PW_ID_CORE && res == -EPIPE) {
        printf("shutdown\n");
        fflush(stdout);
        exit(3);
    }
    (void)peer;
}

static const struct pw_filter_events filter_events = {
    PW_VERSION_FILTER_EVENTS,
    .process = on_process,
};
static const struct pw_core_events core_events = {
    PW_VERSION_CORE_EVENTS,
    .done = on_done,
    .error = on_error,
};

static void roundtrip(struct peer* peer, struct pw_core* core) {
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    while (peer->done_seq < seq) {
        if (pw_thread_loop_timed_wait(peer->loop, 5) != 0) {
            break;
        }
    }
}

static void* add_port(struct peer* peer, const char* name, enum spa_direction direction) {
    return pw_filter_add_port(
        peer->filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 8,
        pw_properties_new(PW_KEY_FORMAT_DSP, peer->ump ? "32 bit raw UMP" : "8 bit raw midi",
                          PW_KEY_PORT_NAME, name, NULL),
        NULL, 0);
}

static int hex_value(char c) {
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

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: pipewire_peer NAME [bytes|ump]\n");
        return 2;
    }
    pw_init(&argc, &argv);
    static struct peer peer;
    int major = 0;
    int minor = 0;
    sscanf(pw_get_library_version(), "%d.%d", &major, &minor);
    peer.ump = major > 1 || (major == 1 && minor >= 4);
    if (argc > 2 && strcmp(argv[2], "auto") != 0) {
        peer.ump = strcmp(argv[2], "ump") == 0;
    }
    timing = argc > 3 && strcmp(argv[3], "timing") == 0;
    recording = argc > 3 && strcmp(argv[3], "record") == 0;
    peer.done_seq = -1;
    peer.loop = pw_thread_loop_new("peer", NULL);
    struct pw_context* context = pw_context_new(pw_thread_loop_get_loop(peer.loop), NULL, 0);
    pw_thread_loop_start(peer.loop);
    pw_thread_loop_lock(peer.loop);
    struct pw_core* core = pw_context_connect(context, NULL, 0);
    if (!core) {
        fprintf(stderr, "no PipeWire\n");
        return 2;
    }
    struct spa_hook core_listener;
    pw_core_add_listener(core, &core_listener, &core_events, &peer);
    peer.filter =
        pw_filter_new(core, argv[1],
                      pw_properties_new(PW_KEY_NODE_NAME, argv[1], PW_KEY_MEDIA_TYPE, "Midi",
                                        PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP",
                                        PW_KEY_NODE_ALWAYS_PROCESS, "true", NULL));
    struct spa_hook filter_listener;
    pw_filter_add_listener(peer.filter, &filter_listener, &filter_events, &peer);
    peer.send = add_port(&peer, "send", PW_DIRECTION_OUTPUT);
    peer.receive = add_port(&peer, "receive", PW_DIRECTION_INPUT);
    if (recording) {
        record_port =
            pw_filter_add_port(peer.filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 8,
                               pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                 PW_KEY_PORT_NAME, "record", NULL),
                               NULL, 0);
    }
    pw_filter_connect(peer.filter, PW_FILTER_FLAG_RT_PROCESS, NULL, 0);
    roundtrip(&peer, core);
    roundtrip(&peer, core);
    pw_thread_loop_unlock(peer.loop);
    printf("ready\n");
    fflush(stdout);

    static char line[1 << 20];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        char* rest = NULL;
        const char* command = strtok_r(line, " ", &rest);
        if (!command) {
            continue;
        }
        if (strcmp(command, "quit") == 0) {
            break;
        }
        uint32_t offset = 0;
        if (strcmp(command, "sendat") == 0) {
            const char* at = strtok_r(NULL, " ", &rest);
            offset = at ? (uint32_t)strtoul(at, NULL, 10) : 0;
            command = "send";
        }
        if (strcmp(command, "send") == 0) {
            // The last batch has gone before the next is made.
            while (atomic_load(&peer.handed) != 0 && atomic_load(&peer.send)) {
                nanosleep(&(struct timespec){0, 1000000}, NULL);
            }
            peer.send_offset = offset;
            peer.queued = 0;
            for (char* word = strtok_r(NULL, " ", &rest); word && peer.queued < MAX_EVENTS;
                 word = strtok_r(NULL, " ", &rest)) {
                const size_t size = strlen(word) / 2;
                struct event* event = &peer.queue[peer.queued++];
                event->size = size;
                event->bytes = malloc(size ? size : 1);
                for (size_t i = 0; i < size; ++i) {
                    event->bytes[i] =
                        (uint8_t)(hex_value(word[2 * i]) * 16 + hex_value(word[2 * i + 1]));
                }
            }
            atomic_store(&peer.handed, peer.queued);
        } else if (strcmp(command, "flood") == 0) {
            const char* per = strtok_r(NULL, " ", &rest);
            const char* quanta = strtok_r(NULL, " ", &rest);
            flood_per_quantum = per ? (uint32_t)strtoul(per, NULL, 10) : 0;
            atomic_store(&flood_quanta, quanta ? (unsigned)strtoul(quanta, NULL, 10) : 0);
            while (atomic_load(&flood_quanta) > 0) {
                nanosleep(&(struct timespec){0, 1000000}, NULL);
            }
        } else if (strcmp(command, "count") == 0) {
            atomic_store(&counted, 0);
            atomic_store(&counting, 1);
        } else if (strcmp(command, "counted") == 0) {
            printf("counted %llu\n", atomic_load(&counted));
        } else if (strcmp(command, "arm") == 0) {
            atomic_store(&armed, 1);
            for (int i = 0; i < 10000 && atomic_load(&armed) == 1; ++i) {
                nanosleep(&(struct timespec){0, 1000000}, NULL);
            }
        } else if (strcmp(command, "remove") == 0) {
            const char* which = strtok_r(NULL, " ", &rest);
            _Atomic(void*)* port = which && strcmp(which, "send") == 0 ? &peer.send : &peer.receive;
            void* removed = atomic_exchange(port, NULL);
            // The process callback may still hold it for the quantum it is in.
            nanosleep(&(struct timespec){0, 50000000}, NULL);
            pw_thread_loop_lock(peer.loop);
            if (removed) {
                pw_filter_remove_port(removed);
            }
            roundtrip(&peer, core);
            pw_thread_loop_unlock(peer.loop);
        }
        printf("ok\n");
        fflush(stdout);
    }
    pw_thread_loop_lock(peer.loop);
    pw_filter_destroy(peer.filter);
    pw_core_disconnect(core);
    pw_thread_loop_unlock(peer.loop);
    pw_thread_loop_stop(peer.loop);
    pw_context_destroy(context);
    pw_thread_loop_destroy(peer.loop);
    return 0;
}
