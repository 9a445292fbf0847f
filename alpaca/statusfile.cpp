/*
 * Keeps a roof's status file, a short text with the state and the time it was written.
 * writeStatusFile puts the text in a temporary file and renames that over the old one, so a reader
 * finds either the former text or the new one, never half of it. A failure comes back as a
 * sentence for the user.
 */
#include "statusfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "timetext.h"

namespace talvora::alpaca {

std::string statusText(bool open, std::time_t now) {
    return std::string("Roof Status: ") + (open ? "OPEN" : "CLOSED") + "\n" +
           isoTime(std::chrono::system_clock::from_time_t(now)) + "\n";
}

namespace {

// Why a folder cannot be written in, with what to do about the usual causes.
std::string cannotWriteIn(const std::string& folder, int error) {
    std::string said = "cannot write in " + folder + ": " + std::strerror(error);
    if (error == ENOENT) {
        said +=
            " (make the folder; the packaged status folder /run/talvora/status is made at "
            "boot, or by systemd-tmpfiles --create talvora.conf)";
    } else if (error == EROFS) {
        said +=
            " (the service may write only where its unit lets it: allow the folder with a "
            "drop-in, systemctl edit talvora-alpaca, that says [Service] and "
            "ReadWritePaths=" +
            folder + ")";
    }
    return said + ".";
}

}  // namespace

bool writeStatusFile(const std::string& path, bool open, std::time_t now, std::string& problem) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file is in the target's own folder because rename cannot cross file systems.
    // mkostemp replaces the X's in this string, so later uses name the real file.
    std::string temporary = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = cannotWriteIn(folder, errno);
        return false;
    }
    const std::string text = statusText(open, now);
    // A short write counts as a failure. mkostemp makes the file readable by its owner alone,
    // hence the fchmod that lets other programs read it.
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fchmod(fd, 0644) == 0;
    // close can overwrite errno, so the earlier error is saved first. close stands first in the
    // condition below, so it runs even when the write failed.
    const int saved = errno;
    if (::close(fd) != 0 || !written) {
        problem = "cannot write " + temporary + ": " + std::strerror(written ? errno : saved) + ".";
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        problem = "cannot replace " + path + ": " + std::strerror(errno) + ".";
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace talvora::alpaca
