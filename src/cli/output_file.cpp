/*
 * Writes the outputs through io::FileReplacement and turns its errors into OutputErrors that name
 * the file. An OutputFile is opened on construction, takes any number of writes, and is then
 * passed to commit_outputs, which finishes and commits it. Separately, same_file_message compares
 * the files named on the command line and words a message for the first two that clash.
 */
#include "cli/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace sptrend::cli {

namespace {

// A file as the system knows it: its device and inode when it exists, else the path it
// would have.
struct FileIdentity {
    bool exists = false;
    bool character_device = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;

    bool same_as(const FileIdentity& other) const {
        // A file that exists is never the same as one that does not. Device and inode also match
        // two hard links to one file, which a comparison of paths would miss.
        if (exists != other.exists) return false;
        return exists ? device == other.device && inode == other.inode : path == other.path;
    }
};

FileIdentity identity_of(const std::string& path) {
    FileIdentity identity;
    struct stat info {};
    // stat follows symbolic links, so a link and the file it leads to get the same identity.
    if (::stat(path.c_str(), &info) == 0) {
        identity.exists = true;
        identity.character_device = S_ISCHR(info.st_mode);
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        return identity;
    }
    // The name the links lead to, with its folders' links followed and "." and ".." resolved.
    std::string target = path;
    try {
        target = io::output_target(path).path;
    } catch (const io::ReplaceError&) {
        // A loop of links: the name as given, which the run's open then refuses.
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(target, error).lexically_normal();
    // Resolves the part of the path that exists and keeps the rest, as the file itself need not
    // exist yet. With /data as the working directory, "a.csv" and "./a.csv" both become
    // /data/a.csv. On an error the absolute path stands in.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    identity.path = error ? absolute.string() : resolved.string();
    return identity;
}

}  // namespace

// Opens the file for the OutputFile that `what` and `path` name.
io::FileReplacement OutputFile::open(const std::string& path, const std::string& what) {
    try {
        return io::FileReplacement(path);
    } catch (const io::ReplaceError& error) {
        throw OutputError(what + " " + path + ": " + error.what());
    }
}

// The parameters are moved from, so open reads the members; path_ and what_ must therefore be
// declared before file_ in the class, as members are initialised in that order.
OutputFile::OutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)), file_(open(path_, what_)) {}

void OutputFile::fail(const io::ReplaceError& error) const {
    throw OutputError(what_ + " " + path_ + ": " + error.what());
}

void OutputFile::write(std::string_view bytes) {
    try {
        file_.write(bytes);
    } catch (const io::ReplaceError& error) {
        fail(error);
    }
}

// Every file is finished before the first is committed, so an error in finishing any of them
// leaves all uncommitted. An error in committing stops the loop: files before it stay committed,
// later ones are not. Null entries are skipped.
void commit_outputs(std::span<OutputFile* const> files) {
    for (OutputFile* file : files) {
        try {
            if (file) file->file_.finish();
        } catch (const io::ReplaceError& error) {
            file->fail(error);
        }
    }
    for (OutputFile* file : files) {
        try {
            if (file) file->file_.commit();
        } catch (const io::ReplaceError& error) {
            file->fail(error);
        }
    }
}

void write_output_file(const std::string& path, std::string_view contents) {
    OutputFile file(path, "cannot write");
    file.write(contents);
    OutputFile* const files[] = {&file};
    commit_outputs(files);
}

void write_standard_output(std::string_view contents) {
    // A result other than 0 is the error number that strerror puts into words.
    if (const int error = io::write_fully(STDOUT_FILENO, contents)) {
        throw OutputError("cannot write standard output: " + std::string(std::strerror(error)));
    }
}

std::optional<std::string> same_file_message(std::span<const NamedFile> files) {
    std::vector<FileIdentity> identities;
    for (const NamedFile& file : files) identities.push_back(identity_of(file.path));
    for (size_t a = 0; a < files.size(); ++a) {
        // Starting at a + 1 compares each pair once and no file with itself; for three files the
        // pairs are 0-1, 0-2 and 1-2.
        for (size_t b = a + 1; b < files.size(); ++b) {
            if (!identities[a].same_as(identities[b])) continue;
            if (identities[a].character_device) continue;  // a terminal, /dev/null: nothing is lost
            const bool reading = files[a].read || files[b].read;
            return files[a].option + " " + files[a].path + " and " + files[b].option + " " + files[b].path +
                   " are the same file; " +
                   (reading ? "an output over the data file would destroy it" : "each output needs a file of its own");
        }
    }
    return std::nullopt;
}

}  // namespace sptrend::cli
