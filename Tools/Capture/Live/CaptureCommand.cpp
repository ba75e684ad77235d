// olm-capture capture: takes images from a reader, each from its own placement
// of a finger, and writes them to files. Main thread only, but for the thread
// that waits in getImage.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <olm/BrandTable.h>

#include "LiveSession.h"
#include "QualityRecord.h"

namespace olm::capture {

namespace {

using namespace live;

// The defaults named here (one image, 30 seconds, fingerprint.png) are set separately in
// CaptureOptions, so a change to one needs the other. {interrupt} and {terminate} stand in this
// string as they are; it goes to tools::addCommand unchanged.
const char* const CAPTURE_HELP =
    "Usage: olm-capture capture --plugin P [--reader NAME] [--count N] [--timeout S]\n"
    "                           [--out PATH] [--json] [--no-simulate] [--place FILE]\n"
    "\n"
    "Starts the plug-in's module, waits for a reader (the first to arrive, unless one\n"
    "is named), shows its description, switches capture on and asks for a finger.\n"
    "Takes N images, each from its own placement of the finger, writes each to a\n"
    "file, reports its geometry and resolution, and stops the module.\n"
    "\n"
    "Options:\n"
    "  -p, --plugin P  a path, or " OLM_BRAND_WORDS
    "\n"
    "  -r, --reader NAME  wait for the reader with this full name (\"Nitgen NTG_1\")\n"
    "  -n, --count N   images to take (default 1)\n"
    "  -t, --timeout S how long to wait for the reader, for its device to open and\n"
    "                  for each image, in seconds or with a unit (\"1.5\", \"500ms\";\n"
    "                  default 30; 0: no limit)\n"
    "  -o, --out PATH  the image file (default fingerprint.png): PNG when PATH ends\n"
    "                  in .png, PGM when it ends in .pgm, PNG on standard output\n"
    "                  for -; with N > 1, PATH-1.png, PATH-2.png, ... Each file\n"
    "                  appears only once complete. PATH and its folder are\n"
    "                  checked before the plug-in is loaded: a folder, a device\n"
    "                  or a folder that takes no files (/proc, /sys) is refused.\n"
    "                  A symbolic link is written through: the file it leads to\n"
    "                  is replaced, the link stays\n"
    "  --json          one JSON object per line on standard output: the start\n"
    "                  record and the plug-in's events as for watch, and\n"
    "                  reader-info, image-saved (index, path, format, width, height,\n"
    "                  resolution, and quality: the image's figures as olm-detect\n"
    "                  --json gives them), error, and done or interrupted; prompts and\n"
    "                  other messages go to standard error. While the tool waits in\n"
    "                  getImage for an image, the plug-in holds that reader's\n"
    "                  finger-placed and finger-removed events back: they do not\n"
    "                  show during a capture\n"
    "  --no-simulate   do not drive the simulated reader; wait for a real one (a\n"
    "                  plug-in bound to our simulator is refused at once: no real\n"
    "                  reader can arrive through it)\n"
    "  --place FILE    the simulated finger is this PGM or PNG image (the simulated\n"
    "                  device takes its geometry) instead of a synthetic print\n"
    "\n"
    "Exit status: 0 when every image was written; 1 on an error (no reader within\n"
    "the time-out, no image, a result code of the plug-in, a file that cannot be\n"
    "written); 2 for a wrong command line, an output name or folder that cannot\n"
    "take the image among them; 130 when stopped by {interrupt}, 143 by\n"
    "{terminate}, each after a clean stop.\n";

// The initial values are the defaults for options left off the command line. timeout is in seconds
// and capture() turns it into milliseconds; count and timeout are range-checked by the parser set
// up in addCaptureCommand, not here.
struct CaptureOptions : SessionOptions {
    std::string reader;
    long count = 1;
    double timeout = 30;
    std::string out = "fingerprint.png";
};

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter because tolower is undefined for a negative char, which a byte above 127 can be.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The file of image index (from 1) of count: path itself for one image,
// otherwise path with "-index" before its extension.
std::string imagePath(const std::string& path, long index, long count) {
    // A single image keeps the exact name the user gave, "-" for standard output included.
    if (count == 1) return path;
    const size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder, so the number then goes at the end. For
    // index 2, "out/a.png" becomes "out/a-2.png", while "run.1/print" has its dot at 3 and its
    // slash at 5 and becomes "run.1/print-2".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    return path.substr(0, dot) + "-" + std::to_string(index) + path.substr(dot);
}

// Joins the thread waiting in getImage however the capture loop is left; on
// an error the module is stopped first, which releases the wait.
struct ImageWaiterEnd {
    // Both members are references, so the thread and the plug-in must outlive this object.
    // takeImage declares it after the thread, so it is destroyed first: a std::thread destroyed
    // while still joinable ends the process.
    std::thread& waiter;
    host::Plugin& plugin;
    ~ImageWaiterEnd() {
        // After a normal capture takeImage has joined already, and the module must keep running
        // for the next image.
        if (!waiter.joinable()) return;
        try {
            // The exception is swallowed because one leaving a destructor would end the process.
            plugin.stop();
        } catch (const host::Error&) {}
        // The join also follows a failed stop(), since the thread still uses the inbox and the
        // plug-in; it then lasts until getImage returns by itself.
        waiter.join();
    }
};

// The reader the images come from, and whether it was removed meanwhile.
struct CaptureReader {
    std::string name;
    bool gone = false;

    // Notes the reader's removal among the items the session hands out.
    void follow(const Item& item) {
        // Other readers may come and go without effect. Once set, gone stays set, even if a reader
        // of the same name arrives later.
        if (isEvent(item, host::EventKind::ReaderRemoved) && item.event.reader == name) gone = true;
    }
};

// 1. A reader: the first to arrive, or the one named; empty when the session
// was interrupted first.
std::string awaitReader(Session& session, const std::string& wanted, long timeoutMs) {
    std::string reader;
    std::vector<std::string> others;  // readers that arrived but were not the one named
    // The deadline is worked out once, so other events and other readers arriving do not lengthen
    // the wait.
    for (const Clock::time_point deadline = deadlineAfter(timeoutMs); reader.empty();) {
        std::optional<Item> item = session.next(deadline);
        // Tested before the missing item, so that an interrupt is not reported as a time-out.
        if (session.interrupted()) break;
        if (!item) {
            std::string message =
                wanted.empty() ? "no reader arrived within " + secondsText(timeoutMs)
                               : "reader " + wanted + " did not arrive within " + secondsText(timeoutMs) +
                                     (others.empty() ? "; no reader arrived" : "; readers that did: " + joined(others));
            if (!session.noRealReader().empty()) message += "; " + session.noRealReader();
            throw host::Error(message);
        }
        // Events other than an arrival are dropped here; the wait goes on with the same deadline.
        if (!isEvent(*item, host::EventKind::ReaderAdded)) continue;
        const std::string& name = item->event.reader;
        // With no name wanted the first arrival wins. With "Nitgen NTG_1" wanted, "nitgen ntg_1"
        // ends the wait at once with an error, and a quite different name is kept for the time-out
        // message.
        if (wanted.empty() || name == wanted) {
            reader = name;
        } else if (sameIgnoringCase(name, wanted)) {
            // Names are compared exactly; waiting on would only run out the time.
            throw host::Error("reader " + wanted + " did not arrive, but " + name +
                              " did: reader names are compared exactly (--reader \"" + name + "\")");
        } else {
            others.push_back(name);
        }
    }
    return reader;
}

// Shows the reader's texts and switches its capture on.
void showReader(Session& session, const Printer& out, const std::string& reader) {
    // Must run before awaitDeviceOpen, because the last step here switches on the capture whose
    // first pass opens the device.
    const host::ReaderDetails details = session.plugin().readerDetails(reader);
    if (out.json()) {
        tools::Record fields;
        fields["reader"] = details.name;
        fields["description"] = details.description;
        fields["vendor"] = details.vendor;
        fields["model"] = details.model;
        fields["serial"] = details.serial;
        out.record("reader-info", fields);
    } else {
        // Texts as the plug-in gives them; an empty one shows as (none).
        auto shown = [](const std::string& text) { return text.empty() ? std::string("(none)") : text; };
        out.note("reader " + details.name + "\n  description  " + shown(details.description) + "\n  vendor       " +
                 shown(details.vendor) + "\n  model        " + shown(details.model) + "\n  serial       " +
                 shown(details.serial));
    }
    session.plugin().startCapture(reader);
}

// 2. The device opens in the reader's first pass: until then it has no geometry.
void awaitDeviceOpen(Session& session, CaptureReader& reader, long timeoutMs) {
    // Asks for the image size again and again until the plug-in gives one. When the session was
    // interrupted earlier the body is skipped, which matters because the reader's name may then be
    // empty.
    for (const Clock::time_point deadline = deadlineAfter(timeoutMs); !session.interrupted();) {
        try {
            session.plugin().imageSize(reader.name);
            break;
        } catch (const host::CaptureError& error) {
            // This one code means the device is not open yet and is worth another try; any other
            // failure goes to the caller.
            if (error.code() != CAPTURE_NOT_STARTED) throw;
        }
        if (reader.gone) throw host::Error("reader " + reader.name + " was removed before its device opened");
        // Checked after the attempt, so the device is asked at least once and an answer that comes
        // late still counts.
        if (Clock::now() >= deadline)
            throw host::Error("the device of " + reader.name + " did not open within " + secondsText(timeoutMs));
        // Sleeps for OPEN_POLL at most, less near the deadline or when an item arrives. Taking
        // items here is also how a removal gets noticed during the wait.
        if (std::optional<Item> item = session.next(std::min(deadline, Clock::now() + OPEN_POLL))) reader.follow(*item);
    }
}

// 3. One image from its own placement of a finger: getImage waits on a thread
// of its own while the main thread places the simulated finger and prints
// events. Nothing when the session was interrupted; an error throws.
std::optional<host::Image> takeImage(Session& session, CaptureReader& reader, long timeoutMs) {
    // The loop below has no time-out of its own: getImage gets timeoutMs, and its thread's item,
    // image or failure, is what ends the loop.
    SimulatedReader* simulated = session.simulated();
    Inbox& inbox = session.inbox();
    host::Plugin& plugin = session.plugin();
    // The name is copied; inbox and plugin are references, valid because the thread is joined
    // before this function is left. The parser's limit of 24 hours is 86,400,000 ms, which fits
    // the int32_t.
    std::thread waiter([&inbox, &plugin, name = reader.name, timeoutMs] {
        Item item;
        try {
            item.image = plugin.getImage(name, int32_t(timeoutMs));
            item.kind = Item::Kind::ImageTaken;
        } catch (const host::CaptureError& error) {
            // The code is kept besides the text, so that a time-out can be told from other
            // failures once the loop ends.
            item.kind = Item::Kind::ImageFailed;
            item.error = error.what();
            item.code = error.code();
        } catch (const host::Error& error) {
            item.kind = Item::Kind::ImageFailed;
            item.error = error.what();
        }
        // Reached after success and after either failure caught above; without this item the main
        // loop would wait on.
        inbox.push(std::move(item));
    });
    // Stands directly after the thread so that anything thrown from here on, by the session or the
    // simulated reader, still gets the thread joined.
    ImageWaiterEnd waiterEnd{waiter, plugin};
    // When to place the simulated finger and when to try again; NEVER
    // while not planned.
    Clock::time_point placeAt = simulated != nullptr ? Clock::now() + SIMULATED_PLACE_DELAY : NEVER;
    Clock::time_point retryAt = NEVER;
    std::optional<Item> result;
    while (!result) {
        // At most one of the two times is planned at any moment: placing clears placeAt and sets
        // retryAt, retrying does the reverse. Without a simulated reader neither gets planned, so
        // the null pointer is not used.
        const Clock::time_point wake = std::min(placeAt, retryAt);
        std::optional<Item> item = session.next(wake);
        if (!item) {
            const Clock::time_point now = Clock::now();
            if (now >= placeAt) {
                placeAt = NEVER;
                simulated->place();
                retryAt = now + SIMULATED_RETRY_AFTER;
            } else if (now >= retryAt) {
                // The placement reached the reader before getImage waited:
                // lift, let the reader see it, place again.
                retryAt = NEVER;
                simulated->lift();
                placeAt = now + SIMULATED_LIFT_DELAY;
            }
            continue;
        }
        // Done before the kind is looked at, so a removal that arrives ahead of the failed
        // getImage is known when the error is worded.
        reader.follow(*item);
        // The loop goes on after the stop, until the waiting thread delivers its item.
        if (item->kind == Item::Kind::Interrupted) {
            // Stopping the module releases the waiting getImage.
            session.plugin().stop();
        } else if (item->kind == Item::Kind::ImageTaken || item->kind == Item::Kind::ImageFailed) {
            result = std::move(item);
        }
    }
    // Joining here leaves ImageWaiterEnd nothing to do, which keeps the module running between
    // images.
    waiter.join();
    // Lifted after success and failure alike, so the next image starts from a new placement.
    if (simulated != nullptr) simulated->lift();
    // An interrupt outranks the result: an image that arrived together with it is dropped and not
    // counted.
    if (session.interrupted()) return std::nullopt;
    if (result->kind == Item::Kind::ImageFailed) {
        // The causes go from most to least telling: a removed reader explains the failure better
        // than a time-out, and the plug-in's own text is the last resort.
        if (reader.gone) throw host::Error("reader " + reader.name + " was removed during the capture");
        if (result->code == CAPTURE_TIMEOUT && !session.noFinger().empty())
            throw host::Error("no image within " + secondsText(timeoutMs) + ": " + session.noFinger());
        throw host::Error(result->error);
    }
    return std::move(result->image);
}

// Writes image number taken of count to path and reports it with its figures.
void saveImage(const Printer& out, const std::string& reader, const host::Image& image, const std::string& path,
               long taken, long count) {
    const host::QualityFigures quality = host::imageQuality(image);
    std::string error;
    tools::GreyImage picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.resolution = image.resolution;
    picture.pixels = image.pixels;
    // A failed write throws, which ends the whole capture; files written for earlier images stay.
    if (!tools::writeGreyImage(path, picture, error))
        throw std::runtime_error("cannot write " + (path == "-" ? std::string("to standard output") : path) + ": " +
                                 error);
    // The format is worked out from the path again for the report; Png stands unless imageFormatOf
    // sets another.
    tools::ImageFormat format = tools::ImageFormat::Png;
    tools::imageFormatOf(path, format, error);
    if (out.json()) {
        tools::Record fields;
        fields["reader"] = reader;
        fields["index"] = taken;
        fields["path"] = path;
        fields["format"] = format == tools::ImageFormat::Pgm ? "pgm" : "png";
        fields["width"] = image.width;
        fields["height"] = image.height;
        fields["resolution"] = image.resolution;
        fields["quality"] = tools::qualityRecord(quality);
        out.record("image-saved", fields);
    } else {
        // snprintf cuts the text to the buffer, so unusually long figures are shortened rather
        // than written past its end.
        char figures[200];
        std::snprintf(figures, sizeof figures,
                      "\n  coverage %.2f, contrast %.1f, orientation certainty %.2f, ridge period %.1f px, "
                      "centre offset %.2f",
                      quality.coverage, quality.contrast, quality.orientationCertainty, quality.ridgePeriod,
                      quality.centreOffset);
        out.note("image " + std::to_string(taken) + " of " + std::to_string(count) + ": " + Printer::geometry(image) +
                 ", written to " + (path == "-" ? "standard output" : path) + figures);
    }
}

// The summary of a capture that took every image.
void reportDone(const Printer& out, const std::string& reader, long taken, const host::Image& last) {
    // The geometry is that of the last image alone, so at least one must have been taken;
    // capture() ensures this, as count is at least 1 and an interrupted run returns earlier.
    if (out.json()) {
        tools::Record fields;
        fields["reader"] = reader;
        fields["images"] = taken;
        fields["width"] = last.width;
        fields["height"] = last.height;
        fields["resolution"] = last.resolution;
        out.record("done", fields);
    } else {
        out.note("done: " + std::to_string(taken) + (taken == 1 ? " image" : " images") + " of " +
                 Printer::geometry(last) + " from " + reader);
    }
}

// Runs the numbered steps in order: reader, device open, images, clean end. Errors leave as
// exceptions; an interrupt instead makes each step return early, so the code after a step asks
// session.interrupted() before relying on its result.
int capture(const CaptureOptions& options, const Printer& out) {
    const long count = options.count;
    // Rounded to whole milliseconds: 1.5 becomes 1500. Zero stays zero, and the note then names no
    // limit.
    const long timeoutMs = long(std::lround(options.timeout * 1000));
    const std::string& wanted = options.reader;
    Session session(options, out);
    const std::string limit = timeoutMs > 0 ? " (up to " + secondsText(timeoutMs) + ")" : "";
    out.note((wanted.empty() ? std::string("waiting for a reader") : "waiting for reader " + wanted) + limit);
    session.start();

    CaptureReader reader{awaitReader(session, wanted, timeoutMs)};
    // Stays empty without a simulated reader, and is passed to finish() at the end.
    const std::string simulatedReader = session.simulated() != nullptr ? reader.name : "";
    if (!session.interrupted()) showReader(session, out, reader.name);
    awaitDeviceOpen(session, reader, timeoutMs);

    host::Image last;
    long taken = 0;
    // taken goes up before the file is written, so the first image has index 1: with three images
    // and "print.png" the files are print-1.png to print-3.png.
    while (taken < count && !session.interrupted()) {
        out.note(taken == 0 ? "Place a finger on " + reader.name + "."
                            : "Lift the finger and place it on " + reader.name + " again.");
        std::optional<host::Image> image = takeImage(session, reader, timeoutMs);
        if (!image) break;
        ++taken;
        last = std::move(*image);
        saveImage(out, reader.name, last, imagePath(options.out, taken, count), taken, count);
    }

    // 4. A clean end: capture off, the simulated device gone, the module stopped.
    if (!session.interrupted() && !reader.gone) session.plugin().stopCapture(reader.name);
    // Comes after stopCapture, which needs the module running. That call is left out after an
    // interrupt, when takeImage may have stopped the module already, and for a removed reader.
    session.finish(simulatedReader, !session.interrupted());
    // Asked again after finish(), so an interrupt that comes after the last image still gives the
    // interrupted ending instead of done.
    if (session.interrupted()) {
        out.note("interrupted after " + std::to_string(taken) + " of " + std::to_string(count) + " images");
        return interruptedEnd(out, session.interruptSignal());
    }
    reportDone(out, reader.name, taken, last);
    return EXIT_OK;
}

}  // namespace

// The parser fills the options after this function has returned, through references bound below,
// so they live in a shared_ptr that the returned run function holds as well.
Command addCaptureCommand(CLI::App& app) {
    auto options = std::make_shared<CaptureOptions>();
    CLI::App* command = tools::addCommand(app, "capture", "capture fingerprint images", CAPTURE_HELP);
    addSessionOptions(*command, *options);
    command->add_option("-r,--reader", options->reader)->check(tools::notEmpty());
    command->add_option("-n,--count", options->count)->check(tools::wholeNumber(1, 1000));
    // The transform rewrites the text before it is converted, which lets "500ms" arrive as 0.5
    // seconds. The range is 0 to 86,400 seconds.
    command->add_option("-t,--timeout", options->timeout)->transform(tools::secondsFrom(0, 24 * 3600));
    command->add_option("-o,--out", options->out);
    return {command, [options] {
                // The output is checked before any finger is taken.
                if (options->out == "-" && options->count > 1)
                    throw UsageError("--out -: standard output takes one image only");
                // This check and the one before compare two options, so they must wait until the
                // whole command line is parsed.
                if (options->out == "-" && options->json)
                    throw UsageError("--out - and --json would share standard output: give a file to --out");
                // Set before withPrinter receives the options, as it takes them from here on.
                options->imageToStandardOutput = options->out == "-";
                std::string error;
                // Checks the first file's name for the whole series: with three images and
                // "print.png" that is print-1.png, and the others go to the same folder with the
                // same extension.
                if (!tools::checkImageOutput(imagePath(options->out, 1, options->count), error))
                    throw UsageError("--out: " + error);
                return withPrinter(*options, capture);
            }};
}

}  // namespace olm::capture
