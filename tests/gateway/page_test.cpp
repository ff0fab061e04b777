// The live page in a real headless Chromium, on a wall screen (1920x1080) and on a phone
// (390x844): what the tiles show for each state, how large, and the chart with its history.
// Every check reads what the page has drawn; the screenshots are kept as test artefacts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "devtools.h"
#include "mqtt_probe.h"
#include "rig.h"

namespace gatewaytest {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One tile as drawn: its box, the figure's size, the texts and the chart's data.
const char kTileScript[] = R"((name) => {
  const t = document.querySelector('[data-scale="' + name + '"]');
  if (!t) return null;
  const box = t.getBoundingClientRect();
  const v = t.querySelector('.value');
  const mark = t.querySelector('.mark');
  const c = t.querySelector('.chart');
  const g = c.getContext('2d');
  const img = g.getImageData(0, 0, c.width, c.height).data;
  let ink = 0;
  for (let i = 3; i < img.length; i += 4) if (img[i] > 0) ++ink;
  return {w: box.width, h: box.height, top: box.top, left: box.left,
          font: parseFloat(getComputedStyle(v).fontSize), value: v.textContent,
          unit: t.querySelector('.unit').textContent, status: t.dataset.status, look: t.dataset.look,
          mark: mark.textContent, markShown: getComputedStyle(mark).visibility === 'visible',
          reason: t.querySelector('.reason').textContent, tare: t.querySelector('.tare').textContent,
          chart: Object.assign({}, c.dataset), ink: ink, history: tiles.get(name).points.length};
})";

class Page {
public:
    Page(Rig& rig, int width, int height, bool mobile = false)
        : browser_(rig.dir(), "http://127.0.0.1:" + std::to_string(rig.httpPort()) + "/") {
        browser_.setViewport(width, height, mobile);
    }
    Json tile(const std::string& name) {
        return browser_.evaluate("(" + std::string(kTileScript) + ")(" + Json(name).dump() + ")");
    }
    // Bounded: the tile as soon as `match` holds, or as it was when the guard ran out.
    Json waitTile(const std::string& name, const std::function<bool(const Json&)>& match) {
        Json t;
        for (int i = 0; i < 600; ++i) {
            t = tile(name);
            if (t.is_object() && match(t)) return t;
            std::this_thread::sleep_for(50ms);
        }
        return t;
    }
    void keep(const std::string& file) {
        std::ofstream(std::string(SCALED_ARTEFACT_DIR "/") + file, std::ios::binary) << browser_.screenshot();
    }
    Browser& browser() { return browser_; }

private:
    Browser browser_;
};

bool showsWeight(const Json& t, const std::string& value) { return t["value"] == value && t["status"] == "online"; }

TEST(GatewayPage, AWallScreenOfFourScalesShowsLargeFiguresAndEachState) {
    if (!Browser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    RigOptions o;
    o.scales = 4;
    Rig rig(o);
    rig.sim(1).setNoise(0.002);  // two divisions of noise, read as stable
    rig.sim(1).setStableBand(0.005);
    Page page(rig, 1920, 1080);
    for (int i = 0; i < 4; ++i) {
        const Json t = page.waitTile(rig.scaleName(i), [](const Json& t) { return t["status"] == "online"; });
        ASSERT_EQ(t["status"], "online") << t << rig.gatewayLog();
    }

    // The tiles share the screen, and each figure is at least a sixth of its tile's height.
    double area = 0;
    for (int i = 0; i < 4; ++i) {
        const Json t = page.tile(rig.scaleName(i));
        area += t["w"].get<double>() * t["h"].get<double>();
        EXPECT_GE(t["font"].get<double>() * 6, t["h"].get<double>()) << t;
        EXPECT_EQ(t["look"], "ok") << t;
        EXPECT_EQ(t["mark"], "STABLE") << t;
    }
    EXPECT_GE(area, 0.7 * 1920 * 1080);

    // Noise of a division or two does not fill the chart: its range is twenty display steps at least.
    const Json noisy = page.waitTile(rig.scaleName(1), [](const Json& t) { return t["chart"].contains("lo"); });
    ASSERT_TRUE(noisy["chart"].contains("hi")) << noisy;
    EXPECT_GE(std::stod(noisy["chart"]["hi"].get<std::string>()) - std::stod(noisy["chart"]["lo"].get<std::string>()),
              0.020 - 1e-9)
        << noisy;
    EXPECT_EQ(noisy["chart"]["unit"], "kg");
    EXPECT_GT(noisy["ink"].get<int>(), 0);

    // A moving load is marked; a fatal error turns the tile and says so; a silent line shows no
    // figure and no tare, and leaves a gap in the chart.
    rig.sim(0).setSettleTime(60s);
    rig.sim(0).setLoad(3.5);
    Json moving = page.waitTile(rig.scaleName(0), [](const Json& t) { return t["look"] == "moving"; });
    EXPECT_EQ(moving["look"], "moving") << moving;
    EXPECT_EQ(moving["mark"], "MOVING");
    EXPECT_TRUE(moving["markShown"].get<bool>());

    xbpisim::ErrorFlags fatal;
    fatal.fatal = true;
    rig.sim(2).setErrors(fatal);
    Json faulty = page.waitTile(rig.scaleName(2), [](const Json& t) { return t["status"] != "online"; });
    EXPECT_NE(faulty["look"], "ok") << faulty;
    EXPECT_EQ(faulty["value"], "—");
    EXPECT_EQ(faulty["tare"], "");
    EXPECT_FALSE(faulty["reason"].get<std::string>().empty()) << faulty;

    rig.sim(3).injectFault(xbpisim::Fault::NoReply, 1.0);
    Json silent = page.waitTile(rig.scaleName(3), [](const Json& t) {
        return t["status"] != "online" && t["chart"].value("gaps", "0") != "0";
    });
    EXPECT_NE(silent["status"], "online") << silent << rig.gatewayLog();
    EXPECT_NE(silent["look"], "ok") << silent;
    EXPECT_EQ(silent["value"], "—");
    EXPECT_EQ(silent["tare"], "");
    EXPECT_FALSE(silent["reason"].get<std::string>().empty());
    EXPECT_GE(std::stoi(silent["chart"]["gaps"].get<std::string>()), 1) << silent;
    std::this_thread::sleep_for(600ms);  // a chart redraw or two, for the picture only
    page.keep("gateway-page-1920x1080.png");
}

TEST(GatewayPage, APhoneStacksTheTilesAndAReloadKeepsTheChart) {
    if (!Browser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    Rig rig;
    Page page(rig, 390, 844, true);
    Json a = page.waitTile(rig.scaleName(0), [](const Json& t) { return showsWeight(t, "1.250"); });
    ASSERT_TRUE(showsWeight(a, "1.250")) << a << rig.gatewayLog();
    Json b = page.waitTile(rig.scaleName(1), [](const Json& t) { return showsWeight(t, "2.500"); });
    ASSERT_TRUE(showsWeight(b, "2.500")) << b;
    EXPECT_LE(a["w"].get<double>(), 390);
    EXPECT_GT(b["top"].get<double>(), a["top"].get<double>());  // one column
    EXPECT_EQ(a["left"], b["left"]);
    EXPECT_GE(a["font"].get<double>(), 48) << a;
    EXPECT_LE(page.browser().evaluate("document.documentElement.scrollWidth").get<int>(), 390);

    // A few weights into the history, then the page loads anew: the chart starts with them.
    rig.sim(0).setLoad(1.5);
    a = page.waitTile(rig.scaleName(0), [](const Json& t) { return showsWeight(t, "1.500"); });
    ASSERT_TRUE(showsWeight(a, "1.500")) << a;
    page.browser().reload();
    const Json again = page.waitTile(rig.scaleName(0), [](const Json& t) {
        return t["history"].get<int>() >= 2 && t["chart"].contains("points");
    });
    ASSERT_GE(again["history"].get<int>(), 2) << again;
    const Json points = page.browser().evaluate("tiles.get('" + rig.scaleName(0) + "').points.map(p => p[1])");
    bool sawOld = false;
    for (const Json& v : points) sawOld = sawOld || (v.is_number() && std::abs(v.get<double>() - 1.25) < 1e-9);
    EXPECT_TRUE(sawOld) << points;  // the weight from before the reload came from the gateway
    page.keep("gateway-page-390x844.png");
}

}  // namespace
}  // namespace gatewaytest
