// Start-up benchmark: how long until the "MIDI Setup" window is mapped, and the memory by then,
// for the program and, in the same run, for two floors: Velmoro's own windows without any MIDI
// (own_windows: the same fonts, widgets and dialog) and an empty Qt dialog (the toolkit alone);
// and for a peer, jack-keyboard (a JACK MIDI keyboard: its one window, on the same JACK server),
// when it is installed.
// Runs on the X server in DISPLAY; the program sees whatever JACK server JACK_DEFAULT_SERVER
// names, and is also run once per round against a server that does not exist.
//
//   startup [--runs N] [--nojack-runs N] [--program PATH] [--floor PATH] [--own PATH]
//           [--peer PATH] [--preload PATH]
//
// --preload PATH adds a series: the program with the library at PATH loaded before it starts
// (LD_PRELOAD), as though it were linked in. Given the synthesizer's plug-in, the difference
// from "program" is what loading the plug-in only when the synthesizer is opened saves.
//
// The run without JACK (the built-in synthesizer is then the only output, and is loaded and
// tries its audio drivers before the first window) is counted on its own, 10 runs by default,
// and given as min, median and max: a start that stalls now and then shows as a max far above
// the median.
//
// "Mapped" is the MapNotify the X server sends for a top-level window titled "MIDI Setup" (or
// for the box about sound that comes before it when there is no audio output). It runs under the
// window manager the tests use (Openbox), as a user's desktop has one: the top-level window is
// then the manager's frame around the program's window, mapped once the window is placed in it.
// Peak memory is VmHWM from /proc/<pid>/status, read a moment after the mapping, just before the
// process is ended with SIGTERM. Beside it, from /proc/<pid>/smaps at that moment
// (ProcessMemory.h): "nojack", the resident set without JACK's server segments, and "private", the
// pages the process wrote to and has alone (Private_Dirty).

#include "BenchReport.h"
#include "Percentiles.h"
#include "ProcessMemory.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char* const Title = "MIDI Setup";
// Without audio the built-in synthesizer says so in a box titled so, before the setup dialog:
// then that box is the first window the user sees.
const char* const BoxTitle = "Velmoro";
const char* const PeerTitle = "jack-keyboard";
constexpr auto MapTimeout = std::chrono::seconds(20);
constexpr auto SettleTime = std::chrono::milliseconds(250);

struct Sample {
    double ms;
    double rssMb;      // peak resident
    double noJackMb;   // resident now, without JACK's server segments
    double privateMb;  // written to by the process and its alone (Private_Dirty)
};

class MapWatcher {
public:
    MapWatcher() {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection)) {
            std::fprintf(stderr, "startup: cannot open the X display (is DISPLAY set?)\n");
            std::exit(2);
        }
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
    }
    ~MapWatcher() { xcb_disconnect(m_connection); }

    void drain() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            std::free(event);
        }
    }

    // Waits for a top-level window with the title to be mapped; the time it was seen, if it was.
    std::optional<Clock::time_point> waitForMap(pid_t child,
                                                const std::vector<std::string>& titles) {
        const auto deadline = Clock::now() + MapTimeout;
        pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                const auto seen = Clock::now();
                const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
                const xcb_window_t window =
                    mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
                std::free(event);
                if (mapped && holdsTitle(window, titles, 0)) {
                    return seen;
                }
            }
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                return std::nullopt;  // it ended without showing the window
            }
            poll(&fd, 1, 20);
        }
        return std::nullopt;
    }

private:
    // Under a window manager the top-level window that maps is the manager's frame, which holds
    // the program's window (mapped just before it) a level or two down.
    bool holdsTitle(xcb_window_t window, const std::vector<std::string>& titles, int depth) {
        if (std::find(titles.begin(), titles.end(), titleOf(window)) != titles.end()) {
            return true;
        }
        if (depth >= 3) {
            return false;
        }
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        if (!tree) {
            return false;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        bool found = false;
        for (int i = 0; i < count && !found; ++i) {
            found = holdsTitle(children[i], titles, depth + 1);
        }
        std::free(tree);
        return found;
    }

    std::string titleOf(xcb_window_t window) {
        auto cookie = xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_NAME,
                                       XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_connection, cookie, nullptr);
        if (!reply) {
            return {};
        }
        std::string title(static_cast<const char*>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return title;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
};

std::optional<Sample> runOnce(MapWatcher& watcher, const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& env,
                              const std::vector<std::string>& titles) {
    watcher.drain();
    const auto started = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // The child's output would mix with the table; only its windows are watched.
        if (const int devNull = open("/dev/null", O_WRONLY); devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            close(devNull);
        }
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto mapped = watcher.waitForMap(child, titles);
    std::optional<Sample> sample;
    if (mapped) {
        std::this_thread::sleep_for(SettleTime);
        const ProcessMemory memory = processMemory(child);
        sample = Sample{std::chrono::duration<double, std::milli>(*mapped - started).count(),
                        processStatusMb(child, "VmHWM"), memory.noJackMb, memory.privateDirtyMb};
    }
    // Ended as a logout ends it, so that its JACK clients close and the next run does not wait
    // on the server clearing away the clients of a killed one.
    kill(child, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return sample;
}

struct Series {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> titles;
    std::vector<double> ms;
    std::vector<double> rss;
    std::vector<double> noJack;
    std::vector<double> priv;
    int failures = 0;
};

std::string directoryOf(const char* path) {
    std::string p(path);
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

}  // namespace

int main(int argc, char* argv[]) {
    int runs = 15;
    int nojackRuns = 10;
    const std::string here = directoryOf(argv[0]);
    std::string program = here + "/../../app/velmoro";
    std::string floor = here + "/empty_dialog";
    std::string own = here + "/own_windows";
    std::string peer = "/usr/bin/jack-keyboard";
    std::string preload;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--nojack-runs") {
            nojackRuns = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--program") {
            program = argv[i + 1];
        } else if (option == "--floor") {
            floor = argv[i + 1];
        } else if (option == "--own") {
            own = argv[i + 1];
        } else if (option == "--peer") {
            peer = argv[i + 1];
        } else if (option == "--preload") {
            preload = argv[i + 1];
        } else {
            std::fprintf(stderr,
                         "usage: startup [--runs N] [--nojack-runs N] [--program PATH] "
                         "[--floor PATH] [--own PATH] [--peer PATH] [--preload PATH]\n");
            return 2;
        }
    }
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    const std::string absent = "velmoro-bench-absent-" + std::to_string(getpid());

    MapWatcher watcher;
    const std::vector<std::string> ours{Title, BoxTitle};
    std::vector<Series> series{
        {"own_windows", own, {}, ours, {}, {}, {}, {}},
        {"empty_dialog", floor, {}, ours, {}, {}, {}, {}},
        {"program", program, {}, ours, {}, {}, {}, {}},
        {"program_nojack", program, {{"JACK_DEFAULT_SERVER", absent}}, ours, {}, {}, {}, {}},
    };
    const bool withPeer = access(peer.c_str(), X_OK) == 0;
    if (withPeer) {
        series.push_back({"jack_keyboard", peer, {}, {PeerTitle}, {}, {}, {}, {}});
    } else {
        std::fprintf(stderr, "startup: no %s, the peer is left out\n", peer.c_str());
    }
    if (!preload.empty()) {
        series.push_back(
            {"program_preloaded", program, {{"LD_PRELOAD", preload}}, ours, {}, {}, {}, {}});
    }
    // One round first to warm the caches, then rounds that take turns so drift hits all alike.
    for (auto& s : series) {
        runOnce(watcher, s.path, s.env, s.titles);
    }
    for (int round = 0; round < std::max(runs, nojackRuns); ++round) {
        for (auto& s : series) {
            const bool nojack = &s == &series[3];
            if (round >= (nojack ? nojackRuns : runs)) {
                continue;
            }
            if (auto sample = runOnce(watcher, s.path, s.env, s.titles)) {
                s.ms.push_back(sample->ms);
                s.rss.push_back(sample->rssMb);
                s.noJack.push_back(sample->noJackMb);
                s.priv.push_back(sample->privateMb);
            } else {
                ++s.failures;
            }
        }
    }

    const Series& o = series[0];
    const Series& f = series[1];
    const Series& p = series[2];
    const Series& n = series[3];
    for (const Series& s : series) {
        if (s.ms.empty()) {
            std::fprintf(stderr, "startup: %s never mapped \"%s\" (%s)\n", s.name,
                         s.titles.front().c_str(), s.path.c_str());
            return 1;
        }
    }
    auto most = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const double ownMs = median(o.ms);
    const double floorMs = median(f.ms);
    const double programMs = median(p.ms);
    const double nojackMs = median(n.ms);
    const double ratio = programMs / ownMs;
    const double noJackRatio = most(p.noJack) / most(o.noJack);
    int failures = 0;
    for (const Series& s : series) {
        failures += s.failures;
    }
    const double peerMs = withPeer ? median(series[4].ms) : 0;
    const double peerRatio = withPeer ? programMs / peerMs : 0;

    std::printf("runs %d each (%d without JACK), JACK server \"%s\"\n", runs, nojackRuns,
                server ? server : "(default)");
    std::printf("%-16s %10s %10s %10s %10s %10s %10s\n", "", "median ms", "min ms", "max ms",
                "peak MB", "nojack MB", "private MB");
    for (const Series& s : series) {
        std::printf("%-16s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", s.name, median(s.ms),
                    *std::min_element(s.ms.begin(), s.ms.end()), most(s.ms), most(s.rss),
                    most(s.noJack), most(s.priv));
    }
    BenchReport report("startup");
    report.count("runs", runs)
        .number("program_ms", programMs, 1)
        .number("own_windows_ms", ownMs, 1)
        .number("empty_dialog_ms", floorMs, 1)
        .number("ratio", ratio, 2)
        .number("jack_keyboard_ms", peerMs, 1)
        .number("peer_ratio", peerRatio, 2)
        .number("program_nojack_ms", nojackMs, 1)
        .count("nojack_runs", nojackRuns)
        .number("program_nojack_min_ms", least(n.ms), 1)
        .number("program_nojack_max_ms", most(n.ms), 1)
        .number("program_rss_mb", most(p.rss), 1)
        .number("program_nojackshm_mb", most(p.noJack), 1)
        .number("program_private_mb", most(p.priv), 1)
        .number("own_windows_nojackshm_mb", most(o.noJack), 1)
        .number("own_windows_private_mb", most(o.priv), 1)
        .number("memory_ratio", noJackRatio, 2)
        .count("failures", failures)
        .goal("time", ratio <= 1.3)
        .goal("peer", withPeer ? std::optional<bool>(peerRatio <= 0.9) : std::nullopt)
        .goal("memory", noJackRatio <= 1.5);
    if (!preload.empty()) {
        const Series& preloaded = series.back();
        report.number("preloaded_ms", median(preloaded.ms), 1)
            .number("lazy_load_saves_ms", median(preloaded.ms) - programMs, 1)
            .number("preloaded_private_mb", most(preloaded.priv), 1);
    }
    report.print();
    return 0;
}
