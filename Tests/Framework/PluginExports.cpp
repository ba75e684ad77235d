// olm-plugin-exports: lists the symbols that a shared object offers to dlsym,
// read from its file by the host library, or checks that they are exactly the
// names given.
//
//   olm-plugin-exports <file>                 prints them, one per line
//   olm-plugin-exports <file> <name>...       exit 0 when they are exactly these
//
// Exit codes: 0 match (or listed), 1 mismatch (the differences are printed),
// 2 the file is no readable shared object.
#include <olm/host/ExportTable.h>
#include <olm/host/Plugin.h>

#include <cstdio>
#include <set>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <shared object> [expected symbol]...\n", argv[0]);
        return 2;
    }
    std::set<std::string> exported;
    try {
        exported = olm::host::exportedSymbols(argv[1]);
    } catch (const olm::host::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    if (argc == 2) {
        for (const std::string& name : exported) std::printf("%s\n", name.c_str());
        return 0;
    }
    const std::set<std::string> expected(argv + 2, argv + argc);
    bool same = true;
    for (const std::string& name : expected)
        if (exported.count(name) == 0) {
            std::printf("missing export: %s\n", name.c_str());
            same = false;
        }
    for (const std::string& name : exported)
        if (expected.count(name) == 0) {
            std::printf("unexpected export: %s\n", name.c_str());
            same = false;
        }
    if (same) std::printf("%s exports exactly the %zu expected symbols\n", argv[1], expected.size());
    return same ? 0 : 1;
}
