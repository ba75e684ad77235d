// The device registry: the control operations' results, device list,
// attachment serials, frames, failure injection, call counts and reset.
#include "SimulatorTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using olmsim::Brand;
using olmsim::DeviceInfo;
using olmsim::DeviceRegistry;
using simtest::config;
using simtest::frameOf;

// Reads the texts through devices(), so the result shows the registry's own list order.
std::vector<std::string> listedTexts(const DeviceRegistry& registry) {
    std::vector<std::string> texts;
    for (const DeviceInfo& d : registry.devices()) texts.push_back(d.identity.text);
    return texts;
}

TEST(Registry, ControlOperationsAnswerMinusOneForWhatIsNotThere) {
    DeviceRegistry registry(config());
    // Four bytes are far less than a frame. That is enough because place has to refuse these texts
    // before it reads a pixel.
    const unsigned char pixels[4] = {};
    // Nothing attached, null and invalid texts.
    for (const char* text : {static_cast<const char*>(nullptr), "", "abc", "128", "3"}) {
        SCOPED_TRACE(text ? text : "(null)");
        EXPECT_EQ(registry.detach(text), -1);
        EXPECT_EQ(registry.place(text, nullptr), -1);
        EXPECT_EQ(registry.place(text, pixels), -1);
        EXPECT_EQ(registry.lift(text), -1);
    }
    EXPECT_EQ(registry.attach(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(registry.attach("128", 0, 0, 0), -1);
    EXPECT_EQ(registry.fail(nullptr, 1), -1);
    EXPECT_EQ(registry.fail("noSuchOperation", 1), -1);
    EXPECT_EQ(registry.calls(nullptr), -1);
    EXPECT_EQ(registry.calls("noSuchOperation"), -1);

    ASSERT_EQ(registry.attach("3", 0, 0, 0), 0);
    EXPECT_EQ(registry.attach("3", 0, 0, 0), -1) << "already attached";
    // Null pixels are a valid request for a synthetic print, so this -1 or 0 depends on the device
    // alone.
    EXPECT_EQ(registry.place("3", nullptr), 0);
    EXPECT_EQ(registry.lift("3"), 0);
    EXPECT_EQ(registry.lift("3"), 0) << "lifting an empty sensor is fine";
    EXPECT_EQ(registry.detach("3"), 0);
    EXPECT_EQ(registry.detach("3"), -1);
    EXPECT_EQ(registry.place("3", nullptr), -1);
    EXPECT_EQ(registry.lift("3"), -1);
}

TEST(Registry, GeometryTakesBrandDefaultsForZeroAndRefusesNonsense) {
    DeviceRegistry registry(config());
    ASSERT_EQ(registry.attach("1", 0, 0, 0), 0);
    // Zero is replaced field by field: width 100 and 1000 dpi are kept, and the height alone takes
    // the default.
    ASSERT_EQ(registry.attach("2", 100, 0, 1000), 0);
    DeviceInfo info;
    ASSERT_TRUE(registry.findDevice("1", &info));
    EXPECT_EQ(info.geometry.width, simtest::DEFAULT_WIDTH);
    EXPECT_EQ(info.geometry.height, simtest::DEFAULT_HEIGHT);
    EXPECT_EQ(info.geometry.dpi, simtest::DEFAULT_DPI);
    ASSERT_TRUE(registry.findDevice("2", &info));
    EXPECT_EQ(info.geometry.width, 100);
    EXPECT_EQ(info.geometry.height, simtest::DEFAULT_HEIGHT);
    EXPECT_EQ(info.geometry.dpi, 1000);

    // Zero is the one value that means "default"; a negative number is an error in whichever field
    // it appears.
    EXPECT_EQ(registry.attach("3", -1, 0, 0), -1);
    EXPECT_EQ(registry.attach("3", 0, -5, 0), -1);
    EXPECT_EQ(registry.attach("3", 0, 0, -500), -1);
    EXPECT_EQ(registry.attach("3", olmsim::MAX_DIMENSION + 1, 0, 0), -1);
    // A height of 1073741824 is refused by the same limit. Multiplied by a width of 2 or more it
    // would no longer fit a 32-bit int.
    EXPECT_EQ(registry.attach("3", 0, 1 << 30, 0), -1);
    EXPECT_EQ(registry.attach("3", 0, 0, olmsim::MAX_DPI + 1), -1);
    EXPECT_EQ(registry.deviceCount(), 2u) << "a refused attach leaves nothing behind";
}

TEST(Registry, ListKeepsAttachOrderAcrossDetaches) {
    DeviceRegistry registry(config());
    for (const char* text : {"9", "2", "40", "0"}) ASSERT_EQ(registry.attach(text, 0, 0, 0), 0);
    EXPECT_EQ(listedTexts(registry), (std::vector<std::string>{"9", "2", "40", "0"}));
    // A device that comes back joins the end of the list rather than its old place: 9, 2, 40, 0
    // becomes 9, 40, 0, 2.
    ASSERT_EQ(registry.detach("2"), 0);
    ASSERT_EQ(registry.attach("2", 0, 0, 0), 0);
    EXPECT_EQ(listedTexts(registry), (std::vector<std::string>{"9", "40", "0", "2"}));

    DeviceInfo info;
    ASSERT_TRUE(registry.deviceAt(1, &info));
    EXPECT_EQ(info.identity.text, "40");
    // The position is an index into the current list, not a lasting property: "40" moved from 2 to
    // 1 when "2" left.
    EXPECT_EQ(info.position, 1u);
    EXPECT_FALSE(registry.deviceAt(4, &info));
    // Looks for the number in the identity, not for a position: number 0 sits at position 2.
    ASSERT_TRUE(registry.findByNumber(0, &info));
    EXPECT_EQ(info.position, 2u);
    EXPECT_FALSE(registry.findByNumber(3, &info));
}

TEST(Registry, AttachmentSerialsOutliveNoDetachOrReset) {
    DeviceRegistry registry(config());
    ASSERT_EQ(registry.attach("5", 0, 0, 0), 0);
    DeviceInfo first;
    ASSERT_TRUE(registry.findDevice("5", &first));
    // An attached device does not have serial 0, which leaves 0 free to mean no device.
    EXPECT_NE(first.serial, 0u);
    EXPECT_TRUE(registry.isAttached(first.serial));
    ASSERT_EQ(registry.place("5", nullptr), 0);
    EXPECT_TRUE(registry.fingerOn(first.serial));

    ASSERT_EQ(registry.detach("5"), 0);
    ASSERT_EQ(registry.attach("5", 0, 0, 0), 0);
    // The second attachment gets a finger too, so the false from fingerOn(first.serial) below can
    // come only from the dead serial and not from an empty sensor.
    ASSERT_EQ(registry.place("5", nullptr), 0);
    DeviceInfo second;
    ASSERT_TRUE(registry.findDevice("5", &second));
    EXPECT_NE(second.serial, first.serial);

    // A handle on the first attachment is dead although "5" is back.
    std::vector<uint8_t> buffer(std::size_t(simtest::DEFAULT_WIDTH) * simtest::DEFAULT_HEIGHT);
    EXPECT_FALSE(registry.isAttached(first.serial));
    EXPECT_FALSE(registry.fingerOn(first.serial));
    EXPECT_FALSE(registry.copyFrame(first.serial, buffer.data(), buffer.size()));
    EXPECT_EQ(registry.frame(first.serial), nullptr);
    EXPECT_FALSE(registry.findBySerial(first.serial, nullptr));
    EXPECT_TRUE(registry.copyFrame(second.serial, buffer.data(), buffer.size()));

    // Reset must not restart the serials. If it did, the third attachment could be given the first
    // one's number, and an old handle would come alive again.
    registry.reset();
    ASSERT_EQ(registry.attach("5", 0, 0, 0), 0);
    DeviceInfo third;
    ASSERT_TRUE(registry.findDevice("5", &third));
    EXPECT_FALSE(registry.isAttached(second.serial));
    EXPECT_NE(third.serial, first.serial);
    EXPECT_NE(third.serial, second.serial);
    EXPECT_EQ(third.placements, 0u) << "a new attachment starts with no placements";
}

TEST(Registry, FramesFollowPlaceAndLift) {
    DeviceRegistry registry(config());
    ASSERT_EQ(registry.attach("1", 40, 30, 0), 0);
    const std::vector<uint8_t> empty = frameOf(registry, "1");
    ASSERT_EQ(empty.size(), 40u * 30u);

    std::vector<uint8_t> placed(40 * 30);
    // Bytes wrap at 256, so i = 37 gives 259 - 256 = 3. Neighbouring rows differ by 40 * 7 = 280,
    // or 24 after wrapping, so a frame shifted by a row would not compare equal.
    for (std::size_t i = 0; i < placed.size(); ++i) placed[i] = uint8_t(i * 7);
    ASSERT_EQ(registry.place("1", placed.data()), 0);
    // Turns byte 0 from 0 into 255 after the call. A registry that had kept the pointer would
    // return 255; the second flip below restores the expected pixels.
    placed[0] ^= 0xFF;  // the registry keeps its own copy
    std::vector<uint8_t> got = frameOf(registry, "1");
    placed[0] ^= 0xFF;
    EXPECT_EQ(got, placed);

    DeviceInfo info;
    ASSERT_TRUE(registry.findDevice("1", &info));
    EXPECT_TRUE(info.fingerOn);
    EXPECT_EQ(info.placements, 1u);

    ASSERT_EQ(registry.lift("1"), 0);
    EXPECT_EQ(frameOf(registry, "1"), empty) << "lifting shows the same empty sensor again";
    ASSERT_TRUE(registry.findDevice("1", &info));
    EXPECT_FALSE(info.fingerOn);
    // Lifting leaves the placement count as it was, since it counts placements made and not
    // fingers present.
    EXPECT_EQ(info.placements, 1u);

    ASSERT_EQ(registry.place("1", nullptr), 0);
    const std::vector<uint8_t> firstPrint = frameOf(registry, "1");
    EXPECT_NE(firstPrint, empty);
    EXPECT_EQ(frameOf(registry, "1"), firstPrint) << "the frame stays put while the finger does";
    ASSERT_EQ(registry.place("1", nullptr), 0);
    EXPECT_NE(frameOf(registry, "1"), firstPrint) << "each placement draws another print";
    ASSERT_TRUE(registry.findDevice("1", &info));
    // One placement with given pixels and two synthetic ones: both kinds count.
    EXPECT_EQ(info.placements, 3u);

    // Too small a buffer: refused, nothing written.
    std::vector<uint8_t> small(40 * 30 - 1, 0xAB);
    EXPECT_FALSE(registry.copyFrame(info.serial, small.data(), small.size()));
    EXPECT_EQ(small, std::vector<uint8_t>(40 * 30 - 1, 0xAB));
    EXPECT_FALSE(registry.copyFrame(info.serial, nullptr, 40 * 30));
    // A larger one: exactly width * height bytes written.
    std::vector<uint8_t> large(40 * 30 + 3, 0xAB);
    EXPECT_TRUE(registry.copyFrame(info.serial, large.data(), large.size()));
    // Index 1200 is the first byte after the frame and must keep its filling.
    EXPECT_EQ(large[40 * 30], 0xAB);
}

TEST(Registry, SyntheticPrintsDependOnlyOnDeviceAndPlacementCount) {
    DeviceRegistry one(config());
    DeviceRegistry other(config());
    for (DeviceRegistry* r : {&one, &other}) {
        // The same devices go into two separate registries, so an equal print cannot come from
        // shared state.
        ASSERT_EQ(r->attach("7", 64, 64, 0), 0);
        ASSERT_EQ(r->attach("8", 64, 64, 0), 0);
    }
    ASSERT_EQ(one.place("7", nullptr), 0);
    ASSERT_EQ(other.place("7", nullptr), 0);
    EXPECT_EQ(frameOf(one, "7"), frameOf(other, "7"));

    ASSERT_EQ(one.place("8", nullptr), 0);
    EXPECT_NE(frameOf(one, "8"), frameOf(one, "7")) << "another device, another print";

    // The second placement of "7" differs from the first, yet is the same in
    // both registries however the first was made.
    const std::vector<uint8_t> pixels(64 * 64, 90);
    // Reattaching sets the placement count of "7" back to 0 in this registry and gives it a new
    // serial. After one placement with pixels and one synthetic, it stands at 2, as "7" does in
    // the other registry. Equal frames then show that neither the serial nor the kind of the first
    // placement enters the print.
    ASSERT_EQ(other.detach("7"), 0);
    ASSERT_EQ(other.attach("7", 64, 64, 0), 0);
    ASSERT_EQ(other.place("7", pixels.data()), 0);
    ASSERT_EQ(one.place("7", nullptr), 0);
    ASSERT_EQ(other.place("7", nullptr), 0);
    EXPECT_EQ(frameOf(one, "7"), frameOf(other, "7"));
}

TEST(Registry, SecugenKindIsDefaultedAndNotPartOfTheKey) {
    DeviceRegistry registry(config(Brand::Secugen));
    ASSERT_EQ(registry.attach("7:3", 0, 0, 0), 0);
    ASSERT_EQ(registry.attach("8", 0, 0, 0), 0);
    // The key is the number without the kind, so "7" clashes with "7:3", and "8:1" clashes with
    // "8".
    EXPECT_EQ(registry.attach("7", 0, 0, 0), -1);
    EXPECT_EQ(registry.attach("8:1", 0, 0, 0), -1);
    DeviceInfo info;
    ASSERT_TRUE(registry.findByNumber(7, &info));
    EXPECT_EQ(info.identity.kind, 3u);
    EXPECT_TRUE(info.identity.hasKind);
    ASSERT_TRUE(registry.findDevice("8", &info));
    EXPECT_EQ(info.identity.kind, 4u) << "the face's default kind";
    // The default fills in kind but leaves hasKind false, so a caller can still tell a default
    // from a kind given in the text.
    EXPECT_FALSE(info.identity.hasKind);
    // The device attached as "7:3" answers to "7", because lookups go by key.
    EXPECT_EQ(registry.place("7", nullptr), 0);
    EXPECT_EQ(registry.detach("7"), 0);
    EXPECT_EQ(registry.deviceCount(), 1u);
}

TEST(Registry, SupremaIsKeyedByItsText) {
    DeviceRegistry registry(config(Brand::Suprema));
    ASSERT_EQ(registry.attach("reader A", 0, 0, 0), 0);
    ASSERT_EQ(registry.attach("reader B", 0, 0, 0), 0);
    EXPECT_EQ(registry.attach("reader A", 0, 0, 0), -1);
    DeviceInfo info;
    // Suprema identities parse to number 0, so a bare comparison of numbers would match the first
    // reader here. The lookup has to find nothing for a brand keyed by text.
    EXPECT_FALSE(registry.findByNumber(0, &info));
    ASSERT_TRUE(registry.findDevice("reader B", &info));
    EXPECT_EQ(info.position, 1u);
}

TEST(Registry, FailureInjectionCountsDownAndHeals) {
    DeviceRegistry registry(config());
    const int grab = registry.operationId("grabImage");
    ASSERT_EQ(grab, 1);
    // Makes the given number of calls in a row and returns how many enter told to fail. These
    // calls also add to the count that is checked at the end.
    auto failures = [&](int calls) {
        int failed = 0;
        for (int i = 0; i < calls; ++i) failed += registry.enter(grab) ? 1 : 0;
        return failed;
    };

    EXPECT_EQ(failures(3), 0);
    ASSERT_EQ(registry.fail("grabImage", 1), 0);
    EXPECT_TRUE(registry.enter(grab));
    EXPECT_EQ(failures(3), 0) << "count 1 fails exactly the next call";

    ASSERT_EQ(registry.fail("grabImage", 3), 0);
    // The first three of the five calls fail and the last two pass, which shows that the injection
    // wears off by itself.
    EXPECT_EQ(failures(5), 3);

    ASSERT_EQ(registry.fail("grabImage", -1), 0);
    EXPECT_EQ(failures(50), 50);
    ASSERT_EQ(registry.fail("grabImage", 0), 0);
    EXPECT_EQ(failures(5), 0) << "0 heals at once";

    // Two of the five failures are used up, and healing has to discard the other three.
    ASSERT_EQ(registry.fail("grabImage", 5), 0);
    EXPECT_EQ(failures(2), 2);
    ASSERT_EQ(registry.fail("grabImage", 0), 0);
    EXPECT_EQ(failures(5), 0) << "healing drops the remaining count";

    ASSERT_EQ(registry.fail("grabImage", -7), 0);
    EXPECT_EQ(failures(10), 10) << "any negative count fails until healed";
    ASSERT_EQ(registry.fail("grabImage", 0), 0);

    // Other operations are unaffected; failed calls are counted like others.
    ASSERT_EQ(registry.fail("openDevice", -1), 0);
    EXPECT_FALSE(registry.enter("closeDevice"));
    EXPECT_TRUE(registry.enter("openDevice"));
    // The sum follows the calls above in order and comes to 84. Failed calls are included, while
    // setting or healing an injection adds nothing.
    EXPECT_EQ(registry.calls("grabImage"), 3 + 1 + 3 + 5 + 50 + 5 + 2 + 5 + 10);
    EXPECT_EQ(registry.calls("openDevice"), 1);
    EXPECT_EQ(registry.calls("closeDevice"), 1);

    // Unknown operation ids count nothing and never fail.
    EXPECT_FALSE(registry.enter(-1));
    EXPECT_FALSE(registry.enter(3));
    EXPECT_FALSE(registry.enter("noSuchOperation"));
    EXPECT_FALSE(registry.enter(static_cast<const char*>(nullptr)));
}

TEST(Registry, ResetDetachesSilentlyHealsAndZeroes) {
    DeviceRegistry registry(config());
    int announced = 0;
    // Stays installed through the reset, so a count of 0 shows that reset did not announce the two
    // devices it removed.
    registry.setDetachListener([&](const DeviceInfo&) { ++announced; });
    ASSERT_EQ(registry.attach("1", 0, 0, 0), 0);
    ASSERT_EQ(registry.attach("2", 0, 0, 0), 0);
    ASSERT_EQ(registry.place("1", nullptr), 0);
    // One injection without end and one with failures still pending: reset has to clear both
    // kinds.
    ASSERT_EQ(registry.fail("openDevice", -1), 0);
    ASSERT_EQ(registry.fail("grabImage", 2), 0);
    registry.enter("openDevice");
    registry.enter("closeDevice");

    registry.reset();
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(registry.deviceCount(), 0u);
    EXPECT_EQ(registry.detach("1"), -1);
    for (const char* name : {"openDevice", "grabImage", "closeDevice"}) {
        // The count is read before enter is called, because enter would raise it to 1.
        EXPECT_EQ(registry.calls(name), 0) << name;
        EXPECT_FALSE(registry.enter(name)) << name << " healed";
    }
    EXPECT_EQ(registry.calls("noSuchOperation"), -1);
    ASSERT_EQ(registry.attach("1", 0, 0, 0), 0) << "usable again after reset";
}

TEST(Registry, DetachListenerGetsTheDeviceWithNoLockHeld) {
    DeviceRegistry registry(config(Brand::Suprema));
    std::vector<std::string> announced;
    // A value the registry cannot reach in this test, so a listener that did not run would be
    // noticed.
    std::size_t countSeenByListener = 99;
    registry.setDetachListener([&](const DeviceInfo& d) {
        announced.push_back(d.identity.text);
        countSeenByListener = registry.deviceCount();  // would deadlock under the lock
        // The listener may change the registry as well as read it, since detach has finished its
        // own update by then.
        registry.attach("reattached", 0, 0, 0);
    });
    ASSERT_EQ(registry.attach("one", 0, 0, 0), 0);
    ASSERT_EQ(registry.attach("two", 0, 0, 0), 0);
    EXPECT_EQ(registry.detach("three"), -1);
    EXPECT_TRUE(announced.empty()) << "a failed detach announces nothing";
    ASSERT_EQ(registry.detach("one"), 0);
    EXPECT_EQ(announced, std::vector<std::string>{"one"});
    // "one" and "two" were attached and "one" is gone, which leaves 1. The listener reads the
    // count before it attaches "reattached".
    EXPECT_EQ(countSeenByListener, 1u) << "the device has left the list before the listener runs";
    EXPECT_TRUE(registry.findDevice("reattached", nullptr));

    // A null listener switches announcements off; the detach itself still works and announced
    // stays at one entry.
    registry.setDetachListener(nullptr);
    ASSERT_EQ(registry.detach("two"), 0);
    EXPECT_EQ(announced.size(), 1u);
}

}  // namespace

namespace {

TEST(Registry, SettingsKnowTheirNamesAndResetRestoresTheDefaults) {
    olmsim::RegistryConfig withSettings = simtest::config();
    // A setting's id is its index in this list: 0 for "grab-ms" and 1 for "unlist-delay-ms".
    withSettings.settings = {{"grab-ms", 0}, {"unlist-delay-ms", 40}};
    olmsim::DeviceRegistry registry(withSettings);
    EXPECT_EQ(registry.setting(0), 0);
    EXPECT_EQ(registry.setting(1), 40);
    EXPECT_EQ(registry.setting(2), 0) << "an unknown id reads as 0";
    EXPECT_EQ(registry.setting(-1), 0);

    EXPECT_EQ(registry.set("grab-ms", 25), 0);
    // Negative values are stored as given, without clamping, so code that reads a setting has to
    // expect them.
    EXPECT_EQ(registry.set("unlist-delay-ms", -15), 0);
    for (const char* unknown : {static_cast<const char*>(nullptr), "", "grab", "enumerate-ms", "GRAB-MS"}) {
        SCOPED_TRACE(unknown ? unknown : "(null)");
        // Names match as a whole and by case: the prefix "grab" and the upper-case "GRAB-MS" are
        // both refused.
        EXPECT_EQ(registry.set(unknown, 1), -1);
    }
    // The refused calls above passed 1, and neither setting took it.
    EXPECT_EQ(registry.setting(0), 25);
    EXPECT_EQ(registry.setting(1), -15);

    registry.reset();
    EXPECT_EQ(registry.setting(0), 0);
    // Reset returns to the configured default of 40, not to 0.
    EXPECT_EQ(registry.setting(1), 40);
}

}  // namespace
