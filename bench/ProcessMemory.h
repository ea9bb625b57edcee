#pragma once

// What a running process holds in memory, the one way every benchmark reads it, from
// /proc/<pid>/smaps and /proc/<pid>/status.
// Plain C++ only: the start-up benchmark is built without Qt.

#include <sys/types.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

struct ProcessMemory {
    /// Written to by the process and its alone (Private_Dirty): what it costs the machine. Pages
    /// it only read (Private_Clean) are left out: whether a library's page counts as private
    /// depends on whether another process has it mapped just then.
    double privateDirtyMb = 0;
    /// Resident, without JACK's server segments: libjack locks the server's shared memory (about
    /// 100 MB on a default server) into every client, whatever the client does.
    double noJackMb = 0;
};

inline ProcessMemory processMemory(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    ProcessMemory memory;
    std::string line;
    bool jackSegment = false;
    auto mb = [](const std::string& field) {
        std::istringstream value(field.substr(field.find(':') + 1));
        double kb = 0;
        value >> kb;
        return kb / 1024.0;
    };
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < line.find(' ')) {
            jackSegment = line.find("/dev/shm/jack") != std::string::npos;  // a mapping's head
        } else if (line.rfind("Rss:", 0) == 0 && !jackSegment) {
            memory.noJackMb += mb(line);
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            memory.privateDirtyMb += mb(line);
        }
    }
    return memory;
}

/// A "Name:  123 kB" field of /proc/<pid>/status, in MB.
inline double processStatusMb(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream fields(line.substr(name.size() + 1));
            double kb = 0;
            fields >> kb;
            return kb / 1024.0;
        }
    }
    return 0;
}
