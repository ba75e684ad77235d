// The checks of the file and its entry points: exports, loading, the
// module-info list, getModules and the module's name.
#include <olm/host/ExportTable.h>
#include <olm/host/Plugin.h>
#include <olm/host/PluginFiles.h>
#include <olm/platform/Platform.h>

#include <set>

#include "ConformanceRun.h"

namespace olm::check::detail {

namespace {

// The plug-in loaded as a host loads it; null with the loader's reason
// otherwise. A file the loader cannot map whole is refused without loading
// it: the loader maps a file cut short as it is and dies reading past its end.
void* loadPlugin(const std::string& path, std::string& error) {
    error = host::unloadableReason(path);
    if (!error.empty()) {
        error = path + " is not a plug-in: " + error;
        return nullptr;
    }
    void* handle = platform::loadLibrary(path, &error);
    // Callers test the handle but print the text, so a refusal without a reason is given one here.
    if (handle == nullptr && error.empty()) error = "the loader refused it";
    return handle;
}

}  // namespace

// A wrong set of exports is recorded but does not end the run. False comes back when the file does
// not load, an entry point is missing or the list yields no entry, and skipRest has then been
// called for the checks that depend on it.
bool Run::checkFile() {
    try {
        const std::set<std::string> exported = host::exportedSymbols(options_.plugin);
        const std::set<std::string> expected = {"getModuleInfoList", "getModules"};
        std::string problem;
        // Both differences are gathered, so one message shows the whole mismatch. A file exporting
        // getModules and foo gives "missing getModuleInfoList; also exports foo".
        for (const std::string& name : expected)
            if (exported.count(name) == 0) problem += (problem.empty() ? "" : "; ") + ("missing " + name);
        for (const std::string& name : exported)
            if (expected.count(name) == 0) problem += (problem.empty() ? "" : "; ") + ("also exports " + name);
        verdict("file.exports", problem.empty() ? "" : "expected exactly getModuleInfoList and getModules: " + problem);
    } catch (const host::Error& error) {
        fail("file.exports", std::string("expected a shared object: ") + error.what());
    }

    // A simulator kept apart from the plug-in (the Windows package's
    // simulators/) serves it only once loaded: load it first, as a host
    // that uses it does. One beside the plug-in is found by the plug-in.
    if (!options_.interactive) {
        const std::string apart = host::findSimulator(options_.plugin);
        if (!apart.empty() && apart != host::simulatorBeside(options_.plugin)) {
            // A simulator that fails to load is not reported here: apartSimulator_ keeps its value
            // and the plug-in is loaded all the same.
            try {
                apartSimulator_ = std::make_unique<host::Simulator>(apart);
            } catch (const host::Error&) {}
        }
    }
    std::string reason;
    library_ = loadPlugin(options_.plugin, reason);
    if (library_ == nullptr) {
        fail("file.load", "expected the file to load: " + reason);
        skipRest("file.module-info", "the plug-in did not load");
        return false;
    }
    pass("file.load");
    moduleInfoList_ =
        reinterpret_cast<GetModuleInfoListFunction>(platform::librarySymbol(library_, "getModuleInfoList"));
    getModules_ = reinterpret_cast<GetModulesFunction>(platform::librarySymbol(library_, "getModules"));
    if (moduleInfoList_ == nullptr || getModules_ == nullptr) {
        skipRest("file.module-info", "the plug-in lacks an entry point");
        return false;
    }

    ModuleInfo** list = moduleInfoList_();
    std::string problem;
    int count = 0;
    std::set<std::pair<int32_t, int32_t>> pairs;
    if (list == nullptr) {
        problem = "expected a list, saw a null pointer";
    } else {
        // The bound comes before the read, so a list without its ending null pointer is left after
        // MAX_MODULE_INFOS entries instead of being followed past its end.
        for (; count < MAX_MODULE_INFOS && list[count] != nullptr; ++count) {
            const ModuleInfo& info = *list[count];
            // Kept before the entry is judged, because checkGetModules asks for this pair.
            if (count == 0) firstPair_ = {info.vendorId, info.productId};
            const std::string which = "entry " + std::to_string(count);
            if (info.vendorId < 0 || info.vendorId > 0xFFFF || info.productId < 0 || info.productId > 0xFFFF)
                problem = which + ": expected USB ids 0..0xFFFF, saw " + std::to_string(info.vendorId) + ":" +
                          std::to_string(info.productId);
            else if (info.flag != 0)
                problem = which + ": expected flag 0, saw " + std::to_string(info.flag);
            else if (!pairs.insert({info.vendorId, info.productId}).second)
                problem = which + ": the pair is listed twice";
            if (!problem.empty()) break;
        }
        // Reaching the limit means that none of the entries 0 to MAX_MODULE_INFOS - 1 was null. A
        // list of MAX_MODULE_INFOS - 1 pairs and a null pointer is therefore the longest that
        // passes.
        if (problem.empty() && count == MAX_MODULE_INFOS)
            problem =
                "expected a null pointer ending the list, saw none in " + std::to_string(MAX_MODULE_INFOS) + " entries";
        else if (problem.empty() && count == 0)
            problem = "expected at least one USB pair, saw an empty list";
        // A list that is filled at load time stays the same.
        if (problem.empty() && moduleInfoList_() != list) problem = "expected the same list on every call";
    }
    verdict("file.module-info", problem);
    // Leaving the loop early skips the increment, so count is the index of the bad entry. A fault
    // in entry 0 ends here just as a null or empty list does, while a fault in entry 1 leaves
    // count at 1 and lets the run go on.
    if (count == 0) {
        skipRest("modules.listed", "the module-info list gives no pair to ask for");
        return false;
    }
    return true;
}

// The order of the calls matters: the plug-in is expected to hand out one table that each call
// rewrites, so what an earlier call returned is read before the next call or compared on purpose
// after it. False means that neither the listed pair nor the wildcard gave a module; other
// failures are recorded and the run continues.
bool Run::checkGetModules() {
    const ModuleInfo first{firstPair_.first, firstPair_.second, 0};
    CaptureModule** table = getModules_(first.vendorId, first.productId);
    if (table == nullptr || table[0] == nullptr) {
        fail("modules.listed", "expected a module for the listed pair " + std::to_string(first.vendorId) + ":" +
                                   std::to_string(first.productId) + ", saw " +
                                   (table == nullptr ? "a null table" : "an empty table"));
        // Falling back to the wildcard lets a plug-in that fails for its listed pair still have
        // its module checked.
        CaptureModule** wildcard = getModules_(MODULE_WILDCARD, MODULE_WILDCARD);
        if (wildcard == nullptr || wildcard[0] == nullptr) {
            fail("modules.wildcard", "expected a module for (-1, -1), saw none");
            skipRest("modules.unlisted", "the plug-in gives no module");
            return false;
        }
        table = wildcard;
    } else {
        verdict("modules.listed", table[1] != nullptr ? "expected a null second entry, saw a pointer" : "");
    }
    // Copied out now, since the unlisted calls below are expected to empty this table.
    module_ = table[0];

    CaptureModule** wildcard = getModules_(MODULE_WILDCARD, MODULE_WILDCARD);
    std::string problem;
    if (wildcard == nullptr || wildcard[0] == nullptr)
        problem = "expected the module for (-1, -1), saw none";
    else if (wildcard[0] != module_)
        problem = "expected the same module as for the listed pair, saw another";
    verdict("modules.wildcard", problem);

    // Unlisted: the wildcard with one part only, and a listed vendor with a
    // product it does not list.
    std::vector<std::pair<int32_t, int32_t>> unlisted = {{MODULE_WILDCARD, 0}, {0, MODULE_WILDCARD}};
    // Finds the lowest product the vendor does not list: with 0 and 1 listed, 2 is added. Should
    // all 65536 be listed, nothing is added and only the two half wildcards are tried.
    for (int32_t product = 0; product <= 0xFFFF; ++product) {
        bool listed = false;
        ModuleInfo** list = moduleInfoList_();
        for (int i = 0; i < MAX_MODULE_INFOS && list[i] != nullptr; ++i)
            listed = listed || (list[i]->vendorId == first.vendorId && list[i]->productId == product);
        if (!listed) {
            unlisted.push_back({first.vendorId, product});
            break;
        }
    }
    problem.clear();
    // Holds the table of the last unlisted call made, for the comparison of addresses below.
    CaptureModule** emptied = nullptr;
    for (const auto& pair : unlisted) {
        emptied = getModules_(pair.first, pair.second);
        if (emptied != nullptr && emptied[0] != nullptr) {
            problem = "expected an empty table for " + std::to_string(pair.first) + ", " + std::to_string(pair.second) +
                      ", saw a module";
            break;
        }
    }
    verdict("modules.unlisted", problem);

    problem.clear();
    // The addresses are compared first, then the first call's table is read again to see that the
    // last call emptied it. A null answer to an unlisted pair passes the check above but fails
    // here, and a pair that wrongly got a module fails both.
    if (emptied != table || wildcard != table)
        problem = "expected one table for every call, saw different addresses";
    else if (table[0] != nullptr)
        problem = "expected the unlisted call to empty the table the earlier calls returned";
    verdict("modules.shared-table", problem);
    // Asks for the module once more, so that the table is not left as the unlisted calls made it.
    getModules_(MODULE_WILDCARD, MODULE_WILDCARD);

    const char* name = module_->getName();
    problem.clear();
    if (name == nullptr) {
        problem = "expected a name, saw a null pointer";
    } else {
        // Reads at most 64 bytes, so a name without a terminator is not followed further. The text
        // is kept even when it fails below, and checkReader uses it as the prefix of reader names.
        moduleName_.assign(name, strnlen(name, 64));
        const size_t blank = moduleName_.find(' ');
        // The first blank has to be the last character: "Abc " has it at 3 of size 4 and passes,
        // "A b " has it at 1 where 3 is needed, and "Abc" has none. The minimum of 2 refuses a
        // lone blank.
        if (moduleName_.size() < 2 || blank != moduleName_.size() - 1)
            problem = "expected a word followed by one blank, saw \"" + moduleName_ + "\"";
    }
    verdict("module.name", problem);
    return true;
}

}  // namespace olm::check::detail
