/*
 * Builds scalectl's manual page as plain data in a clidocs::ManPage and returns it by value; no
 * formatting or output happens here. The texts are fixed except for the version and the
 * documentation folder, which come from macros the build may define.
 */
#include "man_page.h"

#ifndef SCALECTL_DOC_DIR
// Must be a quoted string, since it is joined with the literals next to it: with this default, the
// first entry under Files becomes /usr/local/share/doc/xbpi_driver/scalectl.md.
// help_footer_posix.cpp has the same default, and the two should stay equal so that the help and
// this page name one folder.
#define SCALECTL_DOC_DIR "/usr/local/share/doc/xbpi_driver"
#endif
#ifndef XBPI_VERSION
// Stands in the page when the build defines no version; like the folder it has to be a quoted
// string.
#define XBPI_VERSION "0"
#endif

namespace scalectl {

clidocs::ManPage manPage() {
    clidocs::ManPage p;
    p.name = "scalectl";
    p.section = 1;
    p.summary = "operate an XBPI scale from the command line";
    p.synopsis = "[OPTIONS] COMMAND [COMMAND OPTIONS]";
    p.version = XBPI_VERSION;
    // The pieces join into one string, so a line ends only at "\n" and a piece that breaks off
    // inside a sentence needs its closing blank. An empty line separates paragraphs, and the
    // example commands are indented by two blanks.
    p.description =
        "scalectl is a host for scale driver modules. It loads the driver module, calls create, sets the "
        "port and the scale number, calls initInstance and from then on uses only the driver interface, as a "
        "host framework would. Each run does one command: it makes the request, waits for the result "
        "(at most --timeout), prints it and ends.\n"
        "\n"
        "Without --device it starts a simulated scale inside the process, on a pseudo-terminal, paced at the "
        "real 9600 baud 8O1 speed, so every command works on any machine. Global options may stand before or "
        "after the command.\n"
        "\n"
        "  scalectl demo\n"
        "  scalectl --sim 'load 1.25 kg' weigh --stable\n"
        "  scalectl --device /dev/ttyUSB0 --json monitor\n"
        "  scalectl --device tcp://10.0.0.7:4001 --scale 1,2 monitor\n"
        "  scalectl decode --file wire.trace";
    // Pairs of a heading and its text. The wording is kept by hand: the exit statuses 0, 1, 2 and
    // 130 repeat ExitCode in failure.h, and the JSON fields repeat what the commands print, so a
    // change there needs one here. Columns are aligned with blanks inside the literals.
    p.sections = {
        {"JSON output",
         "With --json every result is one JSON object per line; more fields may be added later. Failures are not "
         "JSON: they are one line on standard error.\n"
         "\n"
         "  weigh        value, unit, decimals, stable, net, time (ISO 8601, UTC), error: null or {code, meaning}\n"
         "  monitor      a weight as above plus sequence and tare; with several --scale numbers also scale;\n"
         "               a sample without a weight: weight (null), reason {kind, text, error, detail}, time\n"
         "  tare         tare, unit, decimals, kind (none, tare, preset); given (a preset in another unit)\n"
         "  serial       serial\n"
         "  zero, reset, error-reset, keys\n"
         "               ok (true)\n"
         "  calibrate    {prompt} for each prompt, then finished, result, prompts, planned, delta, given\n"
         "  scan         scale, serial\n"
         "  decode       frame, time, direction, valid, request, telegram, function, answers, note, problem\n"
         "  ports        device, by_id, driver, accessible, usb: null or {vendor_id, product_id,\n"
         "               manufacturer, product, serial}\n"
         "  demo         the results above, each with step"},
        {"Exit status",
         "  0    done (for monitor also the end by Ctrl-C or --count)\n"
         "  1    the scale or the line failed: no such device, not a serial device, the port is busy, no\n"
         "       permission, the module cannot be loaded, no weight after initInstance, a time-out, an error\n"
         "       state of the driver, a failed calibration, monitor --exit-on-loss; or the output cannot be written\n"
         "  2    the command line is wrong: an unknown command or option, a bad value, an empty --device or one\n"
         "       of an unknown kind (foo://), a --module or --config that does not exist, bad --log-levels\n"
         "  130  interrupted by Ctrl-C (or SIGTERM) before the result"},
        {"Files",
         "  <libdir>/xbpi/libxbpi.so\n"
         "       the driver module that is loaded without --module (the one beside the program first)\n"
         "  /dev/serial/by-id/\n"
         "       stable names of USB serial adapters ('scalectl ports' lists them)\n"
         "  " SCALECTL_DOC_DIR "/scalectl.md\n"
         "       every command with examples, the JSON fields and troubleshooting\n"
         "  " SCALECTL_DOC_DIR "/configuration.md\n"
         "       the keys of the host configuration file"},
        {"Environment",
         "  KX_CONFIG\n"
         "       the host configuration file when --config is not given\n"
         "  KX_CATALOG_PATH, LC_ALL, LC_MESSAGES, LANG\n"
         "       where the driver's message catalogs are looked for, and their language"},
        {"See also", "xbpisim(1), scaled(8)"},
    };
    return p;
}

}  // namespace scalectl
