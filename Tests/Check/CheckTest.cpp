// olm-capture check run in the test's process: an interactive run walked
// through by a scripted person who acts on the simulator, the selection of
// checks, and a run with nobody to attach a reader.
#include <olm/host/PluginFiles.h>
#include <olm/host/Simulator.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Conformance.h"

namespace {

using olm::check::Action;
using olm::check::CheckResult;
using olm::check::Outcome;
using olm::check::Prompt;

// A person who does what each prompt asks through the simulator, following
// a script of what each action means, and keeps what was asked.
class ScriptedPerson final : public olm::check::Person {
public:
    using Step = std::function<void(olm::host::Simulator&, const std::string& device)>;

    // Keeps a reference to the simulator, so the simulator must outlive this object. The script
    // needs a step for each action the run may ask for.
    ScriptedPerson(olm::host::Simulator& simulator, std::map<Action, Step> script)
        : simulator_(simulator),
          script_(std::move(script)) {}

    // Records the prompt before acting on it, so a prompt whose step fails still shows in prompts.
    // The step runs on the calling thread and has finished when ask returns. An ASSERT inside a
    // step ends that step only, not the run, and an action the script lacks makes at() throw
    // std::out_of_range.
    void ask(const Prompt& prompt) override {
        prompts.push_back(prompt);
        script_.at(prompt.action)(simulator_, device_);
    }
    // Zero is accepted as the last value of a countdown; only a negative one fails.
    void waiting(const Prompt&, int secondsLeft) override {
        ++ticks;
        EXPECT_GE(secondsLeft, 0);
    }
    // Counts just the prompts that ended without being done, so 0 means that none was reported as
    // missed.
    void answered(const Prompt&, bool done) override { unanswered += done ? 0 : 1; }
    void readerArrived(const std::string& fullName) override { readers.push_back(fullName); }

    // Copies in the order asked; the interactive test relies on that order when it indexes them.
    std::vector<Prompt> prompts;
    std::vector<std::string> readers;
    int ticks = 0;
    int unanswered = 0;

private:
    olm::host::Simulator& simulator_;
    std::map<Action, Step> script_;
    // Handed to each step, so that attach, place, lift and detach all act on one device.
    const std::string device_ = "5";
};

// Keeps order and duplicates, so comparing the list with an expected one catches a missing,
// repeated or misplaced check at once.
std::vector<std::string> namesOf(const std::vector<CheckResult>& results) {
    std::vector<std::string> names;
    for (const CheckResult& result : results) names.push_back(result.name);
    return names;
}

// Empty when nothing failed; skipped checks don't count. Comparing it with "" puts the name and
// detail of each failed check into one test message.
std::string failures(const std::vector<CheckResult>& results) {
    std::string text;
    for (const CheckResult& result : results)
        if (result.outcome == Outcome::Fail) text += result.name + ": " + result.detail + "\n";
    return text;
}

// Null for a name that allChecks does not list, so callers test the result before reading it.
const olm::check::CheckInfo* infoOf(const std::string& name) {
    for (const olm::check::CheckInfo& check : olm::check::allChecks())
        if (name == check.name) return &check;
    return nullptr;
}

TEST(CheckInteractive, ScriptedPersonWalksThroughEveryPrompt) {
    const std::string simulatorPath = olm::host::simulatorBeside(OLM_NITGEN_PLUGIN);
    ASSERT_FALSE(simulatorPath.empty());
    olm::host::Simulator simulator(simulatorPath);
    simulator.reset();
    // What the person does for each prompt: the device is the one in hand.
    ScriptedPerson person(
        simulator,
        {
            {Action::Attach,
             [](olm::host::Simulator& sim, const std::string& device) { ASSERT_TRUE(sim.attach(device)); }},
            {Action::Place,
             [](olm::host::Simulator& sim, const std::string& device) { ASSERT_TRUE(sim.place(device)); }},
            {Action::Lift, [](olm::host::Simulator& sim, const std::string& device) { ASSERT_TRUE(sim.lift(device)); }},
            {Action::Detach,
             [](olm::host::Simulator& sim, const std::string& device) { ASSERT_TRUE(sim.detach(device)); }},
        });

    olm::check::Options options;
    options.plugin = OLM_NITGEN_PLUGIN;
    options.interactive = true;
    options.person = &person;
    const std::vector<CheckResult> results = olm::check::runChecks(options);
    // Comes before the expectations because a failed ASSERT leaves the test body at once and would
    // skip it.
    simulator.reset();

    EXPECT_EQ(failures(results), "");
    for (const CheckResult& result : results) {
        const olm::check::CheckInfo* info = infoOf(result.name);
        ASSERT_NE(info, nullptr) << result.name;
        // Only what needs the simulator is skipped; a real reader does the rest.
        EXPECT_EQ(result.outcome, info->simulatorOnly ? Outcome::Skip : Outcome::Pass)
            << result.name << ": " << result.detail;
    }

    // Attach first, unplug last, every placement lifted before the next, all
    // on the reader that arrived, each with its countdown.
    ASSERT_EQ(person.readers.size(), 1u);
    const std::string reader = person.readers[0];
    // One each of attach, place, lift and detach is the least a full walk needs; this also makes
    // front, back and the indexes 1 and 2 below valid.
    ASSERT_GE(person.prompts.size(), 4u);
    EXPECT_EQ(person.prompts.front().action, Action::Attach);
    EXPECT_EQ(olm::check::promptText(person.prompts.front()), "attach a reader");
    EXPECT_EQ(person.prompts.back().action, Action::Detach);
    EXPECT_EQ(olm::check::promptText(person.prompts.back()), "unplug " + reader);
    bool fingerOn = false;
    int placements = 0;
    // Leaves out the first and last prompts, checked above: with 8 prompts, i runs from 1 to 6.
    // Adding 1 to i rather than subtracting it from the unsigned size avoids wrapping at zero.
    for (size_t i = 1; i + 1 < person.prompts.size(); ++i) {
        const Prompt& prompt = person.prompts[i];
        EXPECT_EQ(prompt.reader, reader);
        EXPECT_GT(prompt.timeoutMs, 0);
        ASSERT_TRUE(prompt.action == Action::Place || prompt.action == Action::Lift) << i;
        // A place is due only while the finger is off, a lift only while it is on. The first place
        // compares true with false and passes; a second place in a row compares true with true and
        // fails.
        EXPECT_NE(prompt.action == Action::Place, fingerOn) << "prompt " << i << ": " << olm::check::promptText(prompt);
        fingerOn = prompt.action == Action::Place;
        placements += fingerOn ? 1 : 0;
    }
    // The last prompt before the unplugging was a lift.
    EXPECT_FALSE(fingerOn);
    EXPECT_GE(placements, 3);  // getImage, then two placements through events
    EXPECT_EQ(olm::check::promptText(person.prompts[1]), "place a finger on " + reader);
    EXPECT_EQ(olm::check::promptText(person.prompts[2]), "lift it off " + reader);
    // A total over the whole run, so it shows that some countdown ticked, not that each prompt had
    // one.
    EXPECT_GT(person.ticks, 0);
    EXPECT_EQ(person.unanswered, 0);
}

TEST(CheckRun, ReportsEveryCheckOnceInRunOrder) {
    olm::check::Options options;
    options.plugin = OLM_FAKE_PLUGIN;
    std::vector<std::string> streamed;
    // Collects names as they are reported, apart from the returned vector, so that both ways of
    // getting results are held to the same list.
    options.onResult = [&](const CheckResult& result) { streamed.push_back(result.name); };
    const std::vector<CheckResult> results = olm::check::runChecks(options);

    std::vector<std::string> all;
    for (const olm::check::CheckInfo& check : olm::check::allChecks()) all.push_back(check.name);
    EXPECT_EQ(namesOf(results), all);
    EXPECT_EQ(streamed, all);
    EXPECT_EQ(failures(results), "");
}

TEST(CheckRun, OnlyReportsTheNamedChecksAndGroups) {
    olm::check::Options options;
    options.plugin = OLM_FAKE_PLUGIN;
    // A group name selects every check under it, here the five that start with "reader."; a full
    // name selects just that one. Checks not selected are absent from the results rather than
    // reported as skipped.
    options.only = {"reader", "capture.timeout"};
    const std::vector<CheckResult> results = olm::check::runChecks(options);
    const std::vector<std::string> expected = {"reader.added", "reader.name",       "reader.lookup",
                                               "reader.info",  "reader.image-size", "capture.timeout"};
    EXPECT_EQ(namesOf(results), expected);
    EXPECT_EQ(failures(results), "");

    // Names must match whole parts between dots: "capture.time" is refused although
    // "capture.timeout" begins with it, and so is a name that goes on past a full one.
    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{"readers"}, {"capture.time"}, {"capture.timeout.x"}, {""}}) {
        options.only = wrong;
        EXPECT_THROW(olm::check::runChecks(options), std::invalid_argument) << wrong[0];
    }
}

TEST(CheckRun, WithNobodyToAttachAReaderTheReaderChecksAreSkipped) {
    // The plug-in alone, without the control library beside it.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("olm-check-alone-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path plugin = folder / std::filesystem::path(OLM_FAKE_PLUGIN).filename();
    // Without overwriting, a copy left by an earlier process with the same id would make copy_file
    // throw.
    std::filesystem::copy_file(OLM_FAKE_PLUGIN, plugin, std::filesystem::copy_options::overwrite_existing);

    olm::check::Options options;
    options.plugin = plugin.string();
    const std::vector<CheckResult> results = olm::check::runChecks(options);
    std::filesystem::remove_all(folder);

    EXPECT_EQ(failures(results), "");
    // Turns true at reader.added and stays true. As results come in run order, each check before
    // that one must pass, and that one and all after it must be skipped, whatever their group.
    bool readerChecks = false;
    for (const CheckResult& result : results) {
        readerChecks = readerChecks || result.name == "reader.added";
        if (readerChecks) {
            EXPECT_EQ(result.outcome, Outcome::Skip) << result.name;
            // The reason given for skipping has to name the option that lets a person attach a
            // reader.
            EXPECT_NE(result.detail.find("--interactive"), std::string::npos) << result.detail;
        } else {
            EXPECT_EQ(result.outcome, Outcome::Pass) << result.name << ": " << result.detail;
        }
    }
    // Guards against a run that never reports reader.added, where the loop would not have tested a
    // single skip.
    EXPECT_TRUE(readerChecks);
}

}  // namespace
