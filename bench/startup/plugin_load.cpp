// What loading the built-in synthesizer's plug-in costs a run that uses it, and so what a run that
// never opens the synthesizer saves by loading it only then: the time of the dynamic load of the
// plug-in (FluidSynth and every library it pulls in), each time in a fresh process that has the
// program's own libraries mapped already, as the program has when it opens the synthesizer.
//
//   plugin_load [--runs N] [--plugin PATH]
#include "BenchReport.h"
#include "Percentiles.h"

#include <QtGlobal>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

/// Milliseconds the load took in a child of this process, or a negative number when it failed.
double timedLoadInChild(const std::string& plugin) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        const auto start = std::chrono::steady_clock::now();
        // As QLibrary loads it: symbols bound when first called, kept to the plug-in.
        void* handle = dlopen(plugin.c_str(), RTLD_LAZY | RTLD_LOCAL);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        const double ms = handle ? took.count() : -1;
        const ssize_t written = write(pipeEnds[1], &ms, sizeof ms);
        _exit(written == sizeof ms ? 0 : 1);
    }
    close(pipeEnds[1]);
    double ms = -1;
    if (child < 0 || read(pipeEnds[0], &ms, sizeof ms) != sizeof ms) {
        ms = -1;
    }
    close(pipeEnds[0]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return ms;
}

}  // namespace

int main(int argc, char* argv[]) {
    int runs = 30;
    std::string plugin = VELMORO_SYNTH_PLUGIN;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--plugin") {
            plugin = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: plugin_load [--runs N] [--plugin PATH]\n");
            return 2;
        }
    }
    std::printf("plug-in %s, beside Qt %s\n", plugin.c_str(), qVersion());
    timedLoadInChild(plugin);  // warms the page cache, as any start after the first finds it
    std::vector<double> ms;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        const double took = timedLoadInChild(plugin);
        took < 0 ? ++failures : (ms.push_back(took), 0);
    }
    if (ms.empty()) {
        std::fprintf(stderr, "plugin_load: %s did not load: %s\n", plugin.c_str(),
                     dlopen(plugin.c_str(), RTLD_LAZY | RTLD_LOCAL) ? "" : dlerror());
        return 1;
    }
    BenchReport("plugin_load")
        .count("runs", ms.size())
        .number("load_ms", median(ms), 2)
        .number("load_min_ms", percentile(ms, 0), 2)
        .number("load_max_ms", percentile(ms, 1), 2)
        .count("failures", failures)
        .print();
    return failures == 0 ? 0 : 1;
}
