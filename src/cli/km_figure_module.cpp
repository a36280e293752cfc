// The figure module, loaded on the first figure a run draws, and the writing of its file.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "cli/km_figure.h"
#include "io/file_io.h"

namespace sptrend {

namespace {

using DrawEntry = void (*)(const KmFigureCall&, KmFigureRecord&);

constexpr const char* module_name = "sptrend-figure.so";

// The folder of the running program, empty when it cannot be told.
std::string program_folder() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    const std::string program(path, static_cast<size_t>(length));
    const size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// The module's entry point, or the reason it cannot be had.
struct LoadedModule {
    DrawEntry draw = nullptr;
    std::string failure;
};

LoadedModule load_module() {
    const std::string folder = program_folder();
    if (folder.empty())
        return {nullptr, "the program's folder cannot be found for the figure module " + std::string(module_name)};
    std::string failure;
    for (const std::string& path : {folder + "/" + module_name, folder + "/../lib/sptrend/" + module_name}) {
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            if (failure.empty()) failure = ::dlerror();
            continue;
        }
        // The module stays loaded to the end of the process.
        if (void* entry = ::dlsym(module, "sptrend_draw_km_figure")) return {reinterpret_cast<DrawEntry>(entry), {}};
        return {nullptr, path + " has no entry point"};
    }
    return {nullptr, "the figure module cannot be loaded (" + failure + ")"};
}

}  // namespace

KmFigureRecord draw_km_figure_with_module(const std::string& path, std::span<const KaplanMeierCurve> curves,
                                          std::span<const std::string> labels, const KmFigureOptions& options,
                                          std::string& bytes) {
    static std::once_flag once;
    static LoadedModule module;
    std::call_once(once, [] { module = load_module(); });
    if (module.draw == nullptr) throw FigureError("cannot write figure " + path + ": " + module.failure);
    KmFigureRecord record;
    module.draw(KmFigureCall{path, curves, labels, options, bytes}, record);
    return record;
}

KmFigureRecord write_km_figure(const std::string& path, std::span<const KaplanMeierCurve> curves,
                               std::span<const std::string> labels, const KmFigureOptions& options) {
    std::string bytes;
    KmFigureRecord record = draw_km_figure_with_module(path, curves, labels, options, bytes);
    save_km_figure(path, bytes);
    return record;
}

void save_km_figure(const std::string& path, std::string_view bytes) {
    try {
        io::replace_file(path, bytes);
    } catch (const io::ReplaceError& error) {
        throw FigureError("cannot write figure " + path + ": " + error.what());
    }
}

}  // namespace sptrend
