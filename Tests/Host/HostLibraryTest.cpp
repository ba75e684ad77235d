// The host library against the built plug-ins and their simulators: loading
// and its failures, typed events and images, several plug-ins (and copies of
// one) in one process each reaching its own handler, the limit of started
// plug-ins, result codes as messages, and unloading only after a stop.
#include <olm/CaptureHost.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <olm/detector/FingerDetector.h>
#include "PluginHarness.h"

namespace host = olm::host;
namespace fs = std::filesystem;
using olmtest::kWait;
using olmtest::pluginPath;

namespace {

// Records the events one handler receives, in the tests' one event
// recorder; waits for them with a deadline. handler() runs on the plug-in's
// threads, everything else on the test's.
class Recorder {
public:
    // The returned function keeps a plain pointer to this recorder, so the recorder must stay at
    // its address and outlive the plug-in's started time. Tests therefore stop the plug-in, or let
    // it be destroyed, before the recorder goes.
    host::EventHandler handler() {
        return [this](const host::Event& event) { recorder_.record(event); };
    }
    std::vector<host::Event> events() const { return recorder_.events(); }
    size_t count(host::EventKind kind) const { return recorder_.countIf(is(kind)); }
    // n counts from the recorder's creation, not from this call. To wait for one more event, take
    // count() first and ask for that plus one, as takeImage does. False means the time ran out.
    bool waitFor(host::EventKind kind, size_t n = 1, std::chrono::milliseconds timeout = kWait) const {
        return recorder_.waitForCount(is(kind), n, timeout);
    }
    // The last event of that kind; waitFor it first.
    host::Event last(host::EventKind kind) const {
        // One copy is taken and both iterators come from it. Calling events() once for rbegin and
        // once for rend would mix iterators of two different vectors, and the plug-in's threads
        // may add events in between.
        const std::vector<host::Event> all = events();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->kind == kind) return *it;
        // With no event of that kind the caller gets an empty Event and no error, so a forgotten
        // wait shows up only later, for instance as an empty reader name.
        return {};
    }

private:
    // kind is captured by value because the returned function is used after this call has ended.
    static std::function<bool(const host::Event&)> is(host::EventKind kind) {
        return [kind](const host::Event& event) { return event.kind == kind; };
    }
    olmtest::EventRecorder<host::Event> recorder_;
};

// One row of the brand tests and the parameter of EachBrand. The two pointers are borrowed from
// the harness's brand table and must stay valid for the whole run.
struct BrandCase {
    const char* word;
    const char* moduleName;
    // Must not be empty: the loading test reads both its first and its last entry.
    std::vector<host::UsbId> devices;
    int width, height;  // the simulator's default geometry
};

// Names a case by its brand in test output.
void PrintTo(const BrandCase& brand, std::ostream* out) { *out << brand.word; }

// The tests' brands, with their USB pairs as the host library gives them.
std::vector<BrandCase> brandCases() {
    std::vector<BrandCase> cases;
    for (const olmtest::Brand& brand : olmtest::brands()) {
        std::vector<host::UsbId> devices;
        // A brand has one vendor id shared by its products, so products {a, b} become the pairs
        // {vendor, a}, {vendor, b}. The order is kept because the loading test compares the whole
        // list with supportedDevices().
        for (int32_t product : brand.productIds) devices.push_back({brand.vendorId, product});
        cases.push_back({brand.word, brand.moduleName, devices, brand.defaultWidth, brand.defaultHeight});
    }
    return cases;
}
// Filled during static initialization, before main, so it is ready when gtest expands the
// parameterized tests. brandCases() may therefore use nothing that main sets up.
const std::vector<BrandCase> kBrands = brandCases();

// brandByWord gives null for a word it does not know, and the result is dereferenced unchecked
// here and in deviceOf. Pass only words of known brands.
std::string pluginOf(const std::string& word) { return pluginPath(host::brandByWord(word)->pluginFile); }
std::string deviceOf(const std::string& word) { return host::brandByWord(word)->simulatedDevice; }

// Asks the product's own finger detector about a host image. The record only borrows the pixels
// for the length of the call; nothing is copied.
bool holdsFinger(const host::Image& image) {
    // The braces zero the fields that are not set below, so the detector reads no indeterminate
    // values.
    ImageRecord record{};
    record.width = image.width;
    record.height = image.height;
    record.size = int32_t(image.pixels.size());
    // The record's pixel pointer is not const, while the image is; the cast bridges that and
    // nothing here writes through it.
    record.pixels = const_cast<uint8_t*>(image.pixels.data());
    // The emptiness test comes first so that the detector is not called for an image without
    // pixels, whose data() may be null.
    return !image.pixels.empty() && olm::isFingerPresent(record);
}

// getImage waits for the next placement only: a placement made before the
// call waits goes to events instead. Place, and if the finger was reported
// as an event, lift it and place again until the waiting call is served.
host::Image takeImage(host::Plugin& plugin, host::Simulator& simulator, const std::string& device,
                      const std::string& reader, Recorder& events) {
    // getImage blocks, here for up to 30 seconds, so it runs on a thread of its own while this one
    // moves the finger. Without launch::async the call could be deferred until get(), and no
    // placement would ever meet a waiting getImage.
    auto image = std::async(std::launch::async, [&] { return plugin.getImage(reader, 30000); });
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The counts are taken before the placement so that older events do not end the waits. If
        // one placement was recorded earlier, placed is 1 and only a second FingerPlaced counts as
        // this round's.
        const size_t placed = events.count(host::EventKind::FingerPlaced);
        const size_t removed = events.count(host::EventKind::FingerRemoved);
        EXPECT_TRUE(simulator.place(device));
        // A placement ends in one of two ways: getImage returns with it, or it comes as a
        // FingerPlaced event because the call was not waiting yet. Either one ends the wait.
        const bool served = olmtest::eventually([&] {
            // A wait of zero only polls the future, so the event count is looked at in the same
            // pass.
            return image.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ||
                   events.count(host::EventKind::FingerPlaced) > placed;
        });
        EXPECT_TRUE(served) << "neither getImage nor an event saw the placement";
        // The finger is lifted in both cases, so the next round, or the caller after a served
        // call, starts with an empty reader.
        simulator.lift(device);
        if (image.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
        // The next placement has to wait until the lift was reported; otherwise the plug-in might
        // see one unbroken touch and no new placement. removed + 1 asks for this round's lift, not
        // an earlier one.
        EXPECT_TRUE(events.waitFor(host::EventKind::FingerRemoved, removed + 1));
    }
    // Also reached after five unserved rounds. get() then blocks until getImage ends by itself,
    // and an exception from it, such as the time-out, is thrown again here on the test's thread.
    return image.get();
}

// A folder of its own for a test, in the build tree, removed afterwards.
class ScratchFolder {
public:
    // Leftovers of a run that ended before its destructor are cleared first. The name must
    // therefore be unique among tests, since a second user of "copies" would empty library-copies
    // under the first.
    explicit ScratchFolder(const std::string& name) : path_(fs::path(OLM_HOST_SCRATCH) / ("library-" + name)) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // Declare the folder before the libraries loaded from it: locals are destroyed in reverse
    // order, so the libraries are released before their files are deleted. Windows does not delete
    // a loaded library.
    ~ScratchFolder() {
        std::error_code ignored;
        // The error_code overload reports a failed removal instead of throwing, which in a
        // destructor would end the process.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Result codes as messages

TEST(ResultCodes, EveryCodeHasItsNameAndADistinctMeaning) {
    const std::vector<std::pair<int32_t, const char*>> codes = {
        {CAPTURE_OK, "CAPTURE_OK"},
        {CAPTURE_ERROR, "CAPTURE_ERROR"},
        {CAPTURE_ALREADY_STARTED, "CAPTURE_ALREADY_STARTED"},
        {CAPTURE_NOT_STARTED, "CAPTURE_NOT_STARTED"},
        {CAPTURE_TIMEOUT, "CAPTURE_TIMEOUT"},
        {CAPTURE_READER_NOT_FOUND, "CAPTURE_READER_NOT_FOUND"},
        {CAPTURE_NOT_SUPPORTED, "CAPTURE_NOT_SUPPORTED"},
        {CAPTURE_WRONG_THREAD, "CAPTURE_WRONG_THREAD"},
    };
    std::set<std::string> meanings;
    for (const auto& [code, name] : codes) {
        EXPECT_STREQ(host::resultName(code), name);
        const std::string meaning = host::resultMessage(code);
        // "unknown" is the wording of the fallback, so finding it means that a code has a name but
        // no meaning of its own.
        EXPECT_EQ(meaning.find("unknown"), std::string::npos) << name;
        // insert reports false in second when the text is in the set already, which catches two
        // codes sharing one explanation.
        EXPECT_TRUE(meanings.insert(meaning).second) << name << " shares its meaning: " << meaning;
    }
    // -2 lies between CAPTURE_ERROR (-1) and CAPTURE_TIMEOUT (-5) yet names nothing: the codes are
    // not a gapless range, and an unknown number must still give readable text.
    EXPECT_STREQ(host::resultName(-2), "unknown");
    EXPECT_EQ(host::resultMessage(-2), "unknown result code -2");
}

TEST(ResultCodes, CaptureErrorNamesOperationReaderMeaningAndCode) {
    // The text is put together as operation, reader in quotes, meaning, then name and number in
    // brackets. Both the numeric code and this wording are checked, so rewording a message means
    // changing this test.
    const host::CaptureError error("getImage", "Suprema Biomini_0", CAPTURE_TIMEOUT);
    EXPECT_EQ(error.code(), CAPTURE_TIMEOUT);
    EXPECT_STREQ(error.what(),
                 "getImage on \"Suprema Biomini_0\": no image arrived before the time-out (CAPTURE_TIMEOUT, -5)");
    // With an empty reader name the part from "on" to the closing quote is dropped, so module-wide
    // operations do not show an empty pair of quotes.
    EXPECT_STREQ(host::CaptureError("start", "", CAPTURE_ERROR).what(),
                 "start: the vendor library refused, or a plug-in thread failed to start (CAPTURE_ERROR, -1)");
}

// ---------------------------------------------------------------------------
// Finding plug-ins and simulators

TEST(PluginFiles, BrandWordsFileNamesAndSimulators) {
    for (const BrandCase& brand : kBrands) {
        SCOPED_TRACE(brand.word);
        const host::BrandFiles* files = host::brandByWord(brand.word);
        ASSERT_NE(files, nullptr);
        std::string shouted = brand.word;
        // The cast matters because toupper is undefined for negative values, which a plain char
        // can hold.
        for (char& c : shouted) c = char(std::toupper(static_cast<unsigned char>(c)));
        // The pointers are compared, not the contents: lookups by word, in either case, and by
        // plug-in path must lead to the same table entry.
        EXPECT_EQ(host::brandByWord(shouted), files);
        const std::string plugin = pluginPath(files->pluginFile);
        EXPECT_EQ(host::brandOfPlugin(plugin), files);
        EXPECT_EQ(host::simulatorBeside(plugin), pluginPath(files->simulatorFile));
    }
    // Unknown input is answered, not thrown: null for a brand, an empty string for a simulator. A
    // known plug-in name in a folder without its simulator gives the empty string too, not a path
    // to a missing file.
    EXPECT_EQ(host::brandByWord("olm"), nullptr);
    EXPECT_EQ(host::brandOfPlugin("/somewhere/libOlmModuleOther.so"), nullptr);
    EXPECT_EQ(host::simulatorBeside("/nowhere/libOlmModuleSuprema.so"), "");
    EXPECT_EQ(host::simulatorBeside(pluginPath("libOlmSimSuprema.so")), "") << "a simulator has no simulator";
}

TEST(PluginFiles, FindPluginByWordOrPathAndSayWhatWasTried) {
    const std::string folder = OLM_PLUGIN_DIR;
    const std::string suprema = olmtest::platformFile("libOlmModuleSuprema.so");
    // A folder without the file is passed over and the search goes on to the next, so "/nowhere"
    // in front does no harm. The word is given with a capital to show that its case does not
    // matter.
    EXPECT_EQ(host::findPlugin("Nitgen", {"/nowhere", folder}),
              folder + "/" + olmtest::platformFile("libOlmModuleNitgen.so"));
    // A path to an existing file comes back as it was given and needs no search folders.
    EXPECT_EQ(host::findPlugin(pluginOf("secugen"), {}), pluginOf("secugen"));

    struct Failure {
        std::string given;
        std::vector<std::string> folders;
        std::string message;
    };
    // Four ways to fail: an unknown word, a known word found in none of the folders, a missing
    // path, and a bare file name. The last fails although the file exists in the given folder,
    // because only brand words are searched for there.
    const std::vector<Failure> failures = {
        {"acme",
         {folder},
         "unknown plug-in \"acme\": give a path or one of suprema, futronic, nitgen, secugen, fprint"},
        {"suprema", {"/nowhere", "/nowhere/else"}, "plug-in " + suprema + " not found in /nowhere, /nowhere/else"},
        {"/nowhere/" + suprema, {folder}, "no plug-in file /nowhere/" + suprema},
        {suprema, {folder}, "no plug-in file " + suprema},
    };
    for (const Failure& failure : failures) {
        try {
            host::findPlugin(failure.given, failure.folders);
            // Reached only if findPlugin returned, since each of these inputs has to throw.
            ADD_FAILURE() << failure.given << " was found";
        } catch (const host::Error& error) {
            EXPECT_EQ(error.what(), failure.message);
        }
    }
}

TEST(PluginFiles, PluginsInListsOnlyPluginFilesByName) {
    // The build folder holds the simulators as well, so the listing has to filter by file name and
    // not just by extension.
    const std::vector<std::string> plugins = host::pluginsIn(OLM_PLUGIN_DIR);
    std::vector<std::string> expected;
#ifdef OLM_HAVE_FPRINT
    // It goes first because the list is compared in order and "Fprint" sorts before "Futronic".
    expected.push_back(pluginPath("libOlmModuleFprint.so"));
#endif
    for (const char* file :
         {"libOlmModuleFutronic.so", "libOlmModuleNitgen.so", "libOlmModuleSecugen.so", "libOlmModuleSuprema.so"})
        expected.push_back(pluginPath(file));
    EXPECT_EQ(plugins, expected);
    // A folder that does not exist gives an empty list and no exception.
    EXPECT_TRUE(host::pluginsIn("/nowhere").empty());
}

// ---------------------------------------------------------------------------
// Loading

TEST(PluginLoading, ModuleNameAndSupportedDevicesOfEachPlugin) {
    for (const BrandCase& brand : kBrands) {
        SCOPED_TRACE(brand.word);
        // Made anew in each round and destroyed at its end, so this test has one plug-in loaded at
        // a time.
        host::Plugin plugin(pluginOf(brand.word));
        EXPECT_EQ(plugin.moduleName(), brand.moduleName);
        EXPECT_EQ(plugin.supportedDevices(), brand.devices);
        // The last pair is asked for so that a lookup stopping at the first entry would be
        // noticed. The next check keeps the vendor and changes the product: both halves of the
        // pair must match.
        EXPECT_TRUE(plugin.serves(brand.devices.back()));
        EXPECT_FALSE(plugin.serves({brand.devices[0].vendorId, 0x7777}));
        EXPECT_FALSE(plugin.started());
    }
}

// A started plug-in holds itself loaded: a host that unloads it without stop
// does not pull the code from under its threads, and stop lets it go.
TEST(PluginLoading, AStartedPluginStaysLoadedUntilStop) {
    for (const BrandCase& brand : kBrands) {
        const std::string path = pluginOf(brand.word);
        // The platform calls are used directly because host::Plugin stops its module when
        // destroyed, and this test needs a library released while still started.
        void* library = olm::platform::loadLibrary(path);
        ASSERT_NE(library, nullptr) << path;
        auto getModules = reinterpret_cast<GetModulesFunction>(olm::platform::librarySymbol(library, "getModules"));
        ASSERT_NE(getModules, nullptr);
        // Wildcards for both arguments ask for a module without naming a device, and the first one
        // is taken. The module lives inside the library, so the pointer is good only while that
        // stays loaded.
        CaptureModule* module = getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
        ASSERT_EQ(module->start(nullptr), CAPTURE_OK) << brand.word;
        // This gives back the test's only reference. If the library is still loaded afterwards, it
        // is the started module that holds it.
        olm::platform::freeLibrary(library);
        EXPECT_TRUE(olm::platform::isLibraryLoaded(path)) << brand.word << " was unloaded while started";
        // The host takes it again to stop it.
        library = olm::platform::loadLibrary(path);
        // module is still valid because the library never left memory. The reference taken just
        // before keeps the code in place while stop gives up the module's own hold; without it,
        // stop could return into unloaded code.
        EXPECT_EQ(module->stop(), CAPTURE_OK);
        olm::platform::freeLibrary(library);
        EXPECT_FALSE(olm::platform::isLibraryLoaded(path)) << brand.word << " stayed loaded after stop";
    }
}

TEST(PluginLoading, FailuresAreClearErrors) {
    // Gives the error text, or "loaded" on success. The Plugin lives only inside the try block, so
    // a successful load is undone before the answer is returned and does not affect the next
    // check.
    auto messageOf = [](const std::string& path) -> std::string {
        try {
            host::Plugin plugin(path);
        } catch (const host::Error& error) {
            return error.what();
        }
        return "loaded";
    };
    // The simulator is a sound library that loads without trouble, so this reaches the check for
    // the exported functions and not the loader's own error.
    EXPECT_EQ(messageOf(pluginPath("libOlmSimNitgen.so")),
              pluginPath("libOlmSimNitgen.so") + " is no capture plug-in: it does not export getModuleInfoList");
    EXPECT_NE(messageOf("/nowhere/libOlmModuleNitgen.so").find("cannot load plug-in: /nowhere/libOlmModuleNitgen.so"),
              std::string::npos);
    {
        // A plug-in without its vendor library: the message names that
        // library and says where it was looked for.
        ScratchFolder scratch("lonely");
        const std::string file = olmtest::platformFile("libOlmModuleSuprema.so");
        // Only the plug-in is copied, so the vendor library it needs is not beside it.
        fs::copy_file(pluginPath("libOlmModuleSuprema.so"), scratch.path() / file);
        const std::string message = messageOf((scratch.path() / file).string());
        EXPECT_NE(message.find(olmtest::platformFile("libOlmSimSuprema.so")), std::string::npos) << message;
        EXPECT_TRUE(message.find("looked") != std::string::npos ||
                    message.find("neither beside it nor in the system's library folders") != std::string::npos)
            << message;
    }

    // The module is a singleton of the library: one Plugin per file at a time.
    {
        // first has to stay alive during the second attempt, which is refused for the same file.
        host::Plugin first(pluginOf("nitgen"));
        EXPECT_NE(messageOf(pluginOf("nitgen")).find("is loaded already in this process"), std::string::npos);
    }
    // Once first is gone the same file loads again, so the refused attempt left no mark behind.
    EXPECT_EQ(messageOf(pluginOf("nitgen")), "loaded");

    try {
        // The opposite mix-up to the first check: a plug-in must be refused as a simulator.
        host::Simulator simulator(pluginOf("nitgen"));
        ADD_FAILURE() << "a plug-in was taken for a simulator";
    } catch (const host::Error& error) {
        EXPECT_NE(std::string(error.what()).find("is no simulated vendor library"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Events and images

class EachBrand : public testing::TestWithParam<BrandCase> {};

TEST_P(EachBrand, TypedEventsCarryTheFullNameAndACopyOfTheImage) {
    const BrandCase& brand = GetParam();
    const std::string device = deviceOf(brand.word);
    // Made before the plug-in and so destroyed after it; the plug-in can still call its vendor
    // library while it is being closed.
    host::Simulator simulator(host::simulatorBeside(pluginOf(brand.word)));
    host::Plugin plugin(pluginOf(brand.word));
    Recorder events;
    // The device is there before start, so the plug-in has to report readers it finds at start as
    // well as later arrivals.
    ASSERT_TRUE(simulator.attach(device));
    plugin.start(events.handler());
    EXPECT_TRUE(plugin.started());

    ASSERT_TRUE(events.waitFor(host::EventKind::ReaderAdded));
    const std::string reader = events.last(host::EventKind::ReaderAdded).reader;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "begins with the module name" and anything else is npos.
    EXPECT_EQ(reader.rfind(brand.moduleName, 0), 0u) << reader;
    EXPECT_EQ(plugin.readerDetails(reader).name, reader);

    plugin.startCapture(reader);
    ASSERT_TRUE(simulator.place(device));
    ASSERT_TRUE(events.waitFor(host::EventKind::Image));
    const host::Event image = events.last(host::EventKind::Image);
    EXPECT_EQ(image.reader, reader);
    EXPECT_EQ(image.image.width, brand.width);
    EXPECT_EQ(image.image.height, brand.height);
    EXPECT_EQ(image.image.resolution, 500);
    // One byte per pixel and no padding between rows.
    EXPECT_EQ(image.image.pixels.size(), size_t(brand.width) * size_t(brand.height));
    EXPECT_TRUE(holdsFinger(image.image)) << "the copy kept after the callback is the placed finger";
    // There is no wait here: by the time the image is recorded, its placement must have been
    // recorded too, and only once.
    EXPECT_EQ(events.count(host::EventKind::FingerPlaced), 1u);
    ASSERT_TRUE(simulator.lift(device));
    // The lift must be recorded before takeImage starts, because that reads the placement and
    // removal counts as its baseline.
    ASSERT_TRUE(events.waitFor(host::EventKind::FingerRemoved));

    const host::ImageSize size = plugin.imageSize(reader);
    EXPECT_EQ(size.width, brand.width);
    EXPECT_EQ(size.height, brand.height);
    const host::Image taken = takeImage(plugin, simulator, device, reader, events);
    EXPECT_EQ(taken.width, brand.width);
    EXPECT_EQ(taken.height, brand.height);
    EXPECT_EQ(taken.resolution, 500);
    EXPECT_TRUE(holdsFinger(taken));

    ASSERT_TRUE(simulator.detach(device));
    ASSERT_TRUE(events.waitFor(host::EventKind::ReaderRemoved));
    EXPECT_EQ(events.last(host::EventKind::ReaderRemoved).reader, reader);
    plugin.stop();
    EXPECT_FALSE(plugin.started());
    // Checked after stop, when the list is complete: with one device attached, no event may carry
    // a different or shortened name.
    for (const host::Event& event : events.events()) EXPECT_EQ(event.reader, reader);
}

// The Windows package's layout: plug-ins in plugins/, simulators apart in
// simulators/. The simulator is found there and, loaded before the plug-in,
// serves it: the plug-in alone would not look in that folder.
TEST_P(EachBrand, ASimulatorKeptApartServesThePluginOnceLoadedFirst) {
    const BrandCase& brand = GetParam();
    const host::BrandFiles* files = host::brandByWord(brand.word);
    // The brand is part of the name, so the parameterized cases do not empty each other's folder.
    ScratchFolder scratch(std::string("apart-") + brand.word);
    const fs::path plugins = scratch.path() / "plugins";
    const fs::path simulators = scratch.path() / "simulators";
    fs::create_directories(plugins);
    fs::create_directories(simulators);
    const std::string plugin = (plugins / files->pluginFile).string();
    fs::copy_file(pluginOf(brand.word), plugin);
    EXPECT_EQ(host::findSimulator(plugin), "") << "no simulator anywhere yet";
    fs::copy_file(pluginPath(files->simulatorFile), simulators / files->simulatorFile);
    // simulatorBeside looks only in the plug-in's own folder, while findSimulator also finds the
    // neighbouring simulators folder.
    EXPECT_EQ(host::simulatorBeside(plugin), "");
    const std::string found = host::findSimulator(plugin);
    ASSERT_FALSE(found.empty());
    // The files are compared, not the texts, because two spellings of a path can name the same
    // file.
    EXPECT_TRUE(fs::equivalent(found, simulators / files->simulatorFile)) << found;

    const std::string device = deviceOf(brand.word);
    {
        // At the end of this block the plug-in goes first and then the simulator it calls, and
        // both are released before the folder is changed again and finally removed.
        host::Simulator simulator(found);
        host::Plugin loaded(plugin);
        Recorder events;
        ASSERT_TRUE(simulator.attach(device));
        loaded.start(events.handler());
        ASSERT_TRUE(events.waitFor(host::EventKind::ReaderAdded));
        const std::string reader = events.last(host::EventKind::ReaderAdded).reader;
        loaded.startCapture(reader);
        // The reader is announced before its size can be relied on, and until then imageSize may
        // throw. An error therefore means "not yet" and the question is repeated until the
        // deadline.
        ASSERT_TRUE(olmtest::eventually([&] {
            try {
                return loaded.imageSize(reader).width > 0;
            } catch (const host::Error&) {
                return false;
            }
        }));
        EXPECT_TRUE(holdsFinger(takeImage(loaded, simulator, device, reader, events)));
        ASSERT_TRUE(simulator.detach(device));
        EXPECT_TRUE(events.waitFor(host::EventKind::ReaderRemoved));
        loaded.stop();
    }

    // One beside the plug-in comes first.
    fs::copy_file(pluginPath(files->simulatorFile), plugins / files->simulatorFile);
    // Both folders now hold the simulator, so this settles which one wins.
    EXPECT_TRUE(fs::equivalent(host::findSimulator(plugin), plugins / files->simulatorFile));
}

// The brand word becomes the end of the test's name, so words must be unique and, as gtest
// demands, made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Plugins, EachBrand, testing::ValuesIn(kBrands),
                         [](const testing::TestParamInfo<BrandCase>& info) { return std::string(info.param.word); });

TEST(PluginEvents, FourPluginsAtOnceEachReachTheirOwnHandler) {
    // Members are destroyed in reverse order, the recorder before the plug-in that calls into it.
    // A Loaded must therefore have its plug-in stopped before it goes.
    struct Loaded {
        std::string word;
        std::unique_ptr<host::Simulator> simulator;
        std::unique_ptr<host::Plugin> plugin;
        Recorder events;
    };
    // Held by pointer because the started plug-in's handler refers to the recorder's address;
    // moving or growing the vector then moves only the pointers.
    std::vector<std::unique_ptr<Loaded>> loaded;
    for (const BrandCase& brand : kBrands) {
        auto one = std::make_unique<Loaded>();
        one->word = brand.word;
        one->simulator = std::make_unique<host::Simulator>(host::simulatorBeside(pluginOf(brand.word)));
        one->plugin = std::make_unique<host::Plugin>(pluginOf(brand.word));
        ASSERT_TRUE(one->simulator->attach(deviceOf(brand.word)));
        one->plugin->start(one->events.handler());
        loaded.push_back(std::move(one));
    }
    // A loop of its own, so that all plug-ins are running before the first finger is placed.
    for (auto& one : loaded) {
        ASSERT_TRUE(one->events.waitFor(host::EventKind::ReaderAdded)) << one->word;
        one->plugin->startCapture(one->events.last(host::EventKind::ReaderAdded).reader);
        ASSERT_TRUE(one->simulator->place(deviceOf(one->word)));
    }
    // The images are awaited only after the last placement, so the plug-ins deliver side by side
    // and a mixed-up route can show.
    for (auto& one : loaded) ASSERT_TRUE(one->events.waitFor(host::EventKind::Image)) << one->word;
    // All are stopped before the records are read, so no late event changes the counts.
    for (auto& one : loaded) one->plugin->stop();
    for (auto& one : loaded) {
        EXPECT_EQ(one->events.count(host::EventKind::ReaderAdded), 1u) << one->word;
        for (const host::Event& event : one->events.events())
            EXPECT_EQ(event.reader.rfind(one->plugin->moduleName(), 0), 0u)
                << one->word << "'s handler received " << event.reader;
    }
}

// Copies of one plug-in in folders of their own are separate libraries with
// separate modules (and, for Futronic, separate simulators), all sending the
// same reader names: only the dispatch tells them apart.
TEST(PluginEvents, EightCopiesEachReachTheirOwnHandlerAndANinthCannotStart) {
    ScratchFolder scratch("copies");
    const std::string device = deviceOf("futronic");
    std::vector<std::unique_ptr<host::Simulator>> simulators;
    std::vector<std::unique_ptr<host::Plugin>> plugins;
    std::vector<std::unique_ptr<Recorder>> recorders;
    // The <= makes one copy more than may be started: with the limit of 8 the indices run from 0
    // to 8, and number 8 is the one to be refused.
    for (int i = 0; i <= host::MAX_STARTED_PLUGINS; ++i) {
        const fs::path folder = scratch.path() / ("copy" + std::to_string(i));
        fs::create_directories(folder);
        const std::string pluginFile = olmtest::platformFile("libOlmModuleFutronic.so");
        const std::string simulatorFile = olmtest::platformFile("libOlmSimFutronic.so");
        fs::copy_file(pluginOf("futronic"), folder / pluginFile);
        fs::copy_file(pluginPath("libOlmSimFutronic.so"), folder / simulatorFile);
        simulators.push_back(std::make_unique<host::Simulator>((folder / simulatorFile).string()));
        plugins.push_back(std::make_unique<host::Plugin>((folder / pluginFile).string()));
        recorders.push_back(std::make_unique<Recorder>());
    }
    // Devices in the copies with an even index only.
    for (int i = 0; i < host::MAX_STARTED_PLUGINS; ++i) {
        // Copies 0, 2, 4 and 6 must each see one reader and copies 1, 3, 5 and 7 none, so an event
        // sent to a neighbour's handler changes a count that is checked.
        if (i % 2 == 0) {
            ASSERT_TRUE(simulators[size_t(i)]->attach(device));
        }
        plugins[size_t(i)]->start(recorders[size_t(i)]->handler());
    }

    host::Plugin& ninth = *plugins.back();
    try {
        ninth.start(recorders.back()->handler());
        ADD_FAILURE() << "a ninth plug-in started";
    } catch (const host::Error& error) {
        EXPECT_NE(std::string(error.what()).find("8 plug-ins are started already"), std::string::npos) << error.what();
    }
    // The refused start leaves the plug-in stopped, so it can be started below once a slot is
    // free.
    EXPECT_FALSE(ninth.started());

    for (int i = 0; i < host::MAX_STARTED_PLUGINS; i += 2)
        ASSERT_TRUE(recorders[size_t(i)]->waitFor(host::EventKind::ReaderAdded)) << "copy " << i;
    // The odd copies have no device. Their watch loops have passed by now:
    // a second arrival in an even copy would come from a wrongly routed event.
    ASSERT_TRUE(olmtest::eventually([&] { return simulators[1]->calls("ftrScanGetInterfaces") >= 2; }));
    for (int i = 0; i < host::MAX_STARTED_PLUGINS; ++i)
        EXPECT_EQ(recorders[size_t(i)]->count(host::EventKind::ReaderAdded), i % 2 == 0 ? 1u : 0u) << "copy " << i;

    // A stopped plug-in frees its slot.
    plugins[0]->stop();
    ASSERT_TRUE(simulators.back()->attach(device));
    ninth.start(recorders.back()->handler());
    EXPECT_TRUE(recorders.back()->waitFor(host::EventKind::ReaderAdded));
    // The ninth plug-in reports a reader of the same name as copy 0 did. A count still at 1 shows
    // that the freed slot no longer leads to the old handler.
    EXPECT_EQ(recorders[0]->count(host::EventKind::ReaderAdded), 1u);
    // This includes copy 0, stopped already, for which a further stop does nothing.
    for (auto& plugin : plugins) plugin->stop();
}

TEST(SimulatorControl, SettingsByNameUntilReset) {
    host::Simulator simulator(host::simulatorBeside(pluginOf("nitgen")));
    EXPECT_TRUE(simulator.set("enumerate-ms", 0));
    // set answers false for a name this simulator does not have, instead of storing it unnoticed;
    // the empty name is treated likewise.
    EXPECT_FALSE(simulator.set("grab-ms", 0)) << "a Suprema setting";
    EXPECT_FALSE(simulator.set("", 0));
    simulator.reset();
}

TEST(PluginEvents, TakerKeepsEachEventAsItsOwn) {
    // startTaking hands each event over: the taker moves it, image and all,
    // into a store of its own and finds it whole after the callback.
    const std::string device = deviceOf("nitgen");
    host::Simulator simulator(host::simulatorBeside(pluginOf("nitgen")));
    host::Plugin plugin(pluginOf("nitgen"));
    std::mutex mutex;  // guards kept, between the plug-in's threads and the test
    std::condition_variable changed;
    std::vector<host::Event> kept;
    ASSERT_TRUE(simulator.attach(device));
    // The lambda uses the mutex, the condition variable and the store by reference, so the plug-in
    // must be stopped before these locals go.
    plugin.startTaking([&](host::Event&& event) {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(std::move(event));
        changed.notify_all();
    });
    auto waitFor = [&](host::EventKind kind) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked under the lock before waiting and after each wake-up, so an
        // event that came earlier is not missed and a spurious wake-up does no harm.
        return changed.wait_for(lock, kWait, [&] {
            for (const host::Event& event : kept)
                if (event.kind == kind) return true;
            return false;
        });
    };
    ASSERT_TRUE(waitFor(host::EventKind::ReaderAdded));
    std::string reader;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Capture has not been started yet, so the first event is the reader's arrival.
        reader = kept.front().reader;
    }
    plugin.startCapture(reader);
    ASSERT_TRUE(simulator.place(device));
    ASSERT_TRUE(waitFor(host::EventKind::Image));
    // Once stop has returned no plug-in thread adds to kept, which is why the loop below reads it
    // without the lock.
    plugin.stop();
    for (const host::Event& event : kept) {
        EXPECT_EQ(event.reader, reader);
        if (event.kind != host::EventKind::Image) continue;
        EXPECT_EQ(event.image.pixels.size(), size_t(event.image.width) * size_t(event.image.height));
        EXPECT_TRUE(holdsFinger(event.image));
    }
}

TEST(PluginEvents, HandlerMayThrowAndCannotStopItsOwnPlugin) {
    host::Simulator simulator(host::simulatorBeside(pluginOf("nitgen")));
    host::Plugin plugin(pluginOf("nitgen"));
    Recorder events;
    // Holds 0 until stop was tried, 1 if it wrongly succeeded, otherwise the code it threw. It is
    // atomic because the handler writes it on a plug-in thread and the test reads it.
    std::atomic<int32_t> stopFromHandler{0};
    auto record = events.handler();
    plugin.start([&](const host::Event& event) {
        // Recorded first, because the handler leaves by an exception each time and the waits below
        // depend on the record.
        record(event);
        if (stopFromHandler.load() == 0) {
            try {
                // The handler runs on one of the plug-in's own threads. stop must refuse there
                // with CAPTURE_WRONG_THREAD and leave the plug-in running, so only another thread
                // can end it.
                plugin.stop();
                stopFromHandler.store(1);
            } catch (const host::CaptureError& error) {
                stopFromHandler.store(error.code());
            }
        }
        throw std::runtime_error("a handler that throws");
    });
    ASSERT_TRUE(simulator.attach("1"));
    ASSERT_TRUE(events.waitFor(host::EventKind::ReaderAdded));
    // Attached only after the first arrival was handled, so its event can come only from a thread
    // that outlived the first exception.
    ASSERT_TRUE(simulator.attach("2"));
    EXPECT_TRUE(events.waitFor(host::EventKind::ReaderAdded, 2)) << "the watch thread survived the exception";
    EXPECT_EQ(stopFromHandler.load(), CAPTURE_WRONG_THREAD);
    EXPECT_TRUE(plugin.started());
    plugin.stop();
    EXPECT_FALSE(plugin.started());
}

// ---------------------------------------------------------------------------
// Result codes of the reader operations, and the module's life

TEST(PluginLifecycle, ReaderOperationsThrowTheirResultCodes) {
    host::Simulator simulator(host::simulatorBeside(pluginOf("nitgen")));
    host::Plugin plugin(pluginOf("nitgen"));
    Recorder events;
    // Turns a call into its result code, CAPTURE_OK if it returns. Only CaptureError is caught;
    // another exception passes through and fails the test.
    auto codeOf = [](const std::function<void()>& call) -> int32_t {
        try {
            call();
        } catch (const host::CaptureError& error) {
            return error.code();
        }
        return CAPTURE_OK;
    };
    // Before start no reader is known, so even a well-formed name gives CAPTURE_READER_NOT_FOUND
    // and not CAPTURE_NOT_STARTED.
    EXPECT_EQ(codeOf([&] { plugin.startCapture("Nitgen NTG_1"); }), CAPTURE_READER_NOT_FOUND);
    ASSERT_TRUE(simulator.attach("1"));
    plugin.start(events.handler());
    // The refused second start must leave the first one working: the arrival awaited next still
    // has to reach the recorder.
    EXPECT_EQ(codeOf([&] { plugin.start(events.handler()); }), CAPTURE_ALREADY_STARTED);
    ASSERT_TRUE(events.waitFor(host::EventKind::ReaderAdded));
    const std::string reader = events.last(host::EventKind::ReaderAdded).reader;
    // The calls below expect exact codes, so the reader has to be ready first; imageSize is
    // repeated until it no longer throws.
    ASSERT_TRUE(olmtest::eventually([&] { return codeOf([&] { plugin.imageSize(reader); }) == CAPTURE_OK; }));

    // The order matters, as each call finds the state left by the one before: getImage is refused
    // because capture is not on yet, and the second startCapture because it is. "NTG_1" lacks the
    // module name and "Nitgen NTG_2" is not attached, so neither is found. Stopping capture twice
    // is allowed.
    const std::vector<std::pair<std::function<void()>, int32_t>> calls = {
        {[&] { plugin.getImage(reader, 1000); }, CAPTURE_NOT_STARTED},
        {[&] { plugin.startCapture(reader); }, CAPTURE_OK},
        {[&] { plugin.startCapture(reader); }, CAPTURE_ALREADY_STARTED},
        {[&] { plugin.startCapture("NTG_1"); }, CAPTURE_READER_NOT_FOUND},
        {[&] { plugin.readerDetails("Nitgen NTG_2"); }, CAPTURE_READER_NOT_FOUND},
        {[&] { plugin.stopCapture(reader); }, CAPTURE_OK},
        {[&] { plugin.stopCapture(reader); }, CAPTURE_OK},
    };
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(codeOf(calls[i].first), calls[i].second) << "call " << i;
    plugin.stop();
    plugin.stop();  // stopping a stopped plug-in does nothing
}

TEST(PluginLifecycle, DestroyingAStartedPluginStopsItBeforeUnloading) {
    // Our own handle keeps the simulator's counts while Futronic's plug-in
    // loads and releases it.
    host::Simulator simulator(host::simulatorBeside(pluginOf("futronic")));
    // Declared outside the block so that it outlives the first plug-in, whose destructor is the
    // only thing that stops it, and goes on counting for the second.
    Recorder events;
    ASSERT_TRUE(simulator.attach(deviceOf("futronic")));
    {
        host::Plugin plugin(pluginOf("futronic"));
        plugin.start(events.handler());
        ASSERT_TRUE(events.waitFor(host::EventKind::ReaderAdded));
        // The device must have been opened before the block ends, or there would be nothing to
        // close and the count checked below would prove nothing.
        ASSERT_TRUE(olmtest::eventually([&] { return simulator.calls("ftrScanOpenDeviceOnInterface") >= 1; }));
    }
    EXPECT_GE(simulator.calls("ftrScanCloseDevice"), 1) << "the reader's device was closed by the stop";

    // Unloaded for good: a new load gets a fresh module that starts again and
    // finds the device still attached.
    host::Plugin again(pluginOf("futronic"));
    again.start(events.handler());
    // The recorder already holds the first plug-in's arrival, so two are needed to show that the
    // new one reported the reader again.
    EXPECT_TRUE(events.waitFor(host::EventKind::ReaderAdded, 2));
    again.stop();
}
