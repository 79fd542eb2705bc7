# `vivazuzoz monitor` against real components: Debian's mosquitto broker,
# mosquitto_sub as the reader, promtool as the judge of /metrics, and the
# virtual camera (hot plate switched on and off, unplugged and replugged).
import datetime
import json
import os
import re
import signal
import subprocess
import urllib.request

from conftest import (TOOL, VCAM, Broker, Monitor, Subscriber, eventually, free_port, metric, metric_values, scrape,
                      start, tool_json)

PLATE = "plate=188,46,24,20"     # around the scene's hot plate (110 degrees when on)
BENCH = "bench=10,100,40,30"     # a cool wall that never alarms, above the rolling ball's rows
SCENE = ["--size", "256x192"]


def attempt_waits(text):
    """The waits the monitor announced after each failed attempt to reach the broker, in order."""
    return [int(w) for w in re.findall(r"cannot connect to the broker at \S+: .*; trying again in (\d+) s", text)]


def discovery(sub):
    return {m[2]: json.loads(m[3]) for m in sub.messages() if m[2].startswith("homeassistant/") and m[3]}


def test_states_events_discovery_metrics_and_last_will(tmp_path, broker):
    sub = Subscriber(broker, tmp_path)
    metrics_port = free_port()
    monitor = Monitor(tmp_path, SCENE + ["--hot-object-period", "1.5"],
                      ["--mqtt", "mqtt://127.0.0.1:%d/lab/" % broker.port, "--camera-id", "rack1", "--ha-discovery",
                       "--metrics", "127.0.0.1:%d" % metrics_port, "--roi", PLATE, "--roi", BENCH,
                       "--alarm-above", "80", "--hysteresis", "2", "--interval", "0.5"])
    # Raised, cleared, raised: the hot plate goes on and off every 1.5 s.
    events = eventually(lambda: [json.loads(p) for p in sub.payloads("lab/rack1/event")][:3]
                        if len(sub.payloads("lab/rack1/event")) >= 3 else None, "three alarm events")
    assert [e["event"] for e in events] == ["raised", "cleared", "raised"]
    for e in events:
        assert e["camera"] == "rack1" and e["target"] == "plate" and e["kind"] == "above"
        assert e["threshold"] == 80
        assert e["value"] > 80 if e["event"] == "raised" else e["value"] <= 78, e
    assert events[0]["frame"] < events[1]["frame"] < events[2]["frame"]
    assert sub.wait_for("lab/rack1/plate/alarm/above", lambda p: p == "ON")
    assert all(p == "OFF" for p in sub.payloads("lab/rack1/bench/alarm/above"))

    # States: whole frame and both regions, figures in order, the hottest pixel inside.
    for target, (x, y, w, h) in [("frame", (0, 0, 256, 192)), ("plate", (188, 46, 24, 20)), ("bench", (10, 100, 40, 30))]:
        state = json.loads(sub.wait_for("lab/rack1/%s/state" % target))
        assert state["min"] <= state["mean"] <= state["max"], state
        assert x <= state["hottest"]["x"] < x + w and y <= state["hottest"]["y"] < y + h, state
        stamp = datetime.datetime.fromisoformat(state["time"].replace("Z", "+00:00"))
        assert abs((datetime.datetime.now(datetime.timezone.utc) - stamp).total_seconds()) < 60
    assert sub.wait_for("lab/rack1/availability") == "online"

    # Home Assistant: three temperature sensors per target, one binary sensor
    # per alarm, all on one device, each reading a topic that carries its value.
    configs = discovery(sub)
    sensors = {t: c for t, c in configs.items() if t.startswith("homeassistant/sensor/")}
    binaries = {t: c for t, c in configs.items() if t.startswith("homeassistant/binary_sensor/")}
    assert len(sensors) == 9 and len(binaries) == 2, sorted(configs)  # alarms watch the regions
    assert {c["device"]["identifiers"][0] for c in configs.values()} == {"vivazuzoz_rack1"}
    assert {c["origin"]["name"] for c in configs.values()} == {"vivazuzoz monitor"}
    assert len({c["unique_id"] for c in configs.values()}) == 11
    for topic, c in sensors.items():
        assert topic == "homeassistant/sensor/vivazuzoz_rack1/%s/config" % c["unique_id"][len("vivazuzoz_rack1_"):]
        assert (c["device_class"], c["unit_of_measurement"], c["state_class"]) == ("temperature", "°C", "measurement")
        assert c["availability_topic"] == "lab/rack1/availability"
        figure = c["value_template"].split("value_json.")[1].split()[0]
        assert figure in json.loads(sub.payloads(c["state_topic"])[-1]), c
    for c in binaries.values():
        assert c["device_class"] == "heat" and (c["payload_on"], c["payload_off"]) == ("ON", "OFF")
        assert c["state_topic"].startswith("lab/rack1/") and c["state_topic"].endswith("/alarm/above")

    # /metrics: well-formed by Prometheus's own checker, and counting.
    text = scrape(metrics_port)
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    values = metric_values(text)
    assert metric(values, "vivazuzoz_camera_up", camera="rack1") == 1
    assert metric(values, "vivazuzoz_frames_total", camera="rack1") > 25
    assert 10 < metric(values, "vivazuzoz_frame_rate_fps", camera="rack1") < 40
    assert metric(values, "vivazuzoz_alarm_threshold_degrees", region="plate", kind="above") == 80

    # Killed without a goodbye: the broker sends the last will.
    monitor.kill(signal.SIGKILL)
    sub.wait_for("lab/rack1/availability", lambda p: p == "offline", "the last will")
    sub.stop()


def test_metrics_equal_the_stream_commands_figures_of_the_same_frames(tmp_path):
    # With the hot plate held off, the regions see a still part of the scene
    # (the rolling ball stays below them): every frame gives the same figures.
    camera = SCENE + ["--hot-object", "off"]
    summary = tool_json(camera, ["stream", "--frames", "3", "--json", "--roi", PLATE, "--roi", BENCH])[-1]
    port = free_port()
    monitor = Monitor(tmp_path, camera, ["--metrics", "127.0.0.1:%d" % port, "--roi", PLATE, "--roi", BENCH])
    values = eventually(lambda: (lambda v: v if ("vivazuzoz_temperature_max_degrees",
                                                 frozenset({("camera", "usb-1-1"), ("region", "bench"), ("unit", "degC")})) in v else None)(
        metric_values(scrape(port))), "temperatures in /metrics")
    for region in ("plate", "bench"):
        for figure in ("min", "max", "mean"):
            assert metric(values, "vivazuzoz_temperature_%s_degrees" % figure, region=region, unit="degC") == \
                summary["regions"][region][figure], (region, figure)
    assert monitor.kill() == 0  # SIGTERM ends a monitor without --seconds normally


def test_broker_restart_and_camera_replug_are_survived(tmp_path, broker):
    port = free_port()
    monitor = Monitor(tmp_path, SCENE + ["--unplug-after", "2", "--replug-after", "1"],
                      ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--camera-id", "cam", "--reconnect",
                       "--metrics", "127.0.0.1:%d" % port, "--interval", "0.5"])
    sub = Subscriber(broker, tmp_path)
    # Online, offline while unplugged, online again once it is back.
    eventually(lambda: sub.payloads("vivazuzoz/cam/availability")[-3:] == ["online", "offline", "online"]
               or None, "availability online, offline, online")
    # The camera unplugs itself again 2 s after each return: the count is
    # the losses the subscriber saw around the scrape (the last one's
    # message may still be on its way).
    before = sub.payloads("vivazuzoz/cam/availability").count("offline")
    unplugs = metric(metric_values(scrape(port)), "vivazuzoz_camera_unplugs_total", camera="cam")
    assert 1 <= before <= unplugs <= sub.payloads("vivazuzoz/cam/availability").count("offline") + 1
    assert "the camera is back after" in monitor.stderr()

    # The broker goes down and comes back empty (no persistence): the monitor
    # reconnects and publishes its retained state again.
    sub.stop()
    broker.stop()
    broker.start()
    again = Subscriber(broker, tmp_path, "again")
    again.wait_for("vivazuzoz/cam/availability", lambda p: p == "online", "availability again")
    state = json.loads(again.wait_for("vivazuzoz/cam/frame/state"))
    assert state["min"] <= state["max"]
    # The loss and the return, one line each, in that order.
    err = eventually(lambda: (lambda e: e if " again after " in e else None)(monitor.stderr()), "the return said")
    where = "the broker at mqtt://127.0.0.1:%d/vivazuzoz" % broker.port
    lost = err.index("vivazuzoz: lost the connection to %s: " % where)
    assert "; trying again in 1 s\n" in err[lost:], err
    assert lost < err.index("vivazuzoz: connected to %s again after " % where), err
    assert "\r" not in err
    assert monitor.process.poll() is None, monitor.stderr()
    assert monitor.kill() == 0
    again.wait_for("vivazuzoz/cam/availability", lambda p: p == "offline", "offline at a clean exit")
    again.stop()


def test_bad_urls_and_credentials_end_with_status_2(tmp_path):
    for url, message in [("http://host/x", "starts with mqtt:// or mqtts://"),
                         ("mqtt://:1883/x", "names no host"),
                         ("mqtt://host:99999/x", "port is a number from 1 to 65535"),
                         ("mqtt://host/a/#", "may not hold '+', '#'")]:
        run = subprocess.run(Monitor.command(url), capture_output=True, text=True, timeout=60)
        assert run.returncode == 2 and message in run.stderr, (url, run.stderr)

    # A CA file that cannot be read is named as typed, before any camera is opened.
    run = subprocess.run(Monitor.command("mqtts://127.0.0.1/x") + ["--mqtt-ca", "missing/ca.crt"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and "cannot read 'missing/ca.crt'" in run.stderr, run.stderr

    secured = Broker(tmp_path, users={"ha": "s3cret:@"}).start()
    try:
        wrong = Monitor(tmp_path, SCENE, ["--mqtt", "mqtt://ha:nope@127.0.0.1:%d" % secured.port])
        assert wrong.wait() == 2
        assert "not authorised" in wrong.stderr() and "ha:***@" in wrong.stderr(), wrong.stderr()
        assert "nope" not in wrong.stderr()

        sub = Subscriber(secured, tmp_path, user="ha", password="s3cret:@")
        # The password's ':' and '@' percent-encoded in the URL.
        right = Monitor(tmp_path, SCENE, ["--mqtt", "mqtt://ha:s3cret%%3A%%40@127.0.0.1:%d/p" % secured.port])
        assert json.loads(sub.wait_for("p/usb-1-1/frame/state"))["max"] > 0
        assert right.kill() == 0
        sub.stop()
    finally:
        secured.stop()


def test_serve_answers_the_same_metrics_for_its_cameras(tmp_path):
    port = free_port()
    serve = start([VCAM] + SCENE + ["--cameras", "2", "--hot-object", "off", "--", TOOL, "serve", "--listen",
                                               "127.0.0.1:%d" % port], cwd=tmp_path, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=dict(os.environ, XDG_STATE_HOME=str(tmp_path)))
    try:
        # Once frames flow, a scrape has the frame rate (the first one too: ServeTest.TheFirstScrapeHasTheFrameRate).
        values = eventually(lambda: (lambda v: v if metric(v, "vivazuzoz_frame_rate_fps", camera="1") > 0 else None)(
            metric_values(scrape(port))), "a frame rate in serve's /metrics")
        text = scrape(port)
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
        for camera in ("0", "1"):
            assert metric(values, "vivazuzoz_camera_up", camera=camera) == 1
            assert metric(values, "vivazuzoz_frames_total", camera=camera) > 0
        # The still part of the scene holds the extremes: the camera's own
        # temperature table of its newest frame agrees.
        with urllib.request.urlopen("http://127.0.0.1:%d/api/cameras/0/temperature.csv" % port, timeout=10) as reply:
            cells = [float(c) for row in reply.read().decode().split() for c in row.split(",") if c]
        assert metric(values, "vivazuzoz_temperature_max_degrees", camera="0", region="frame",
                      unit="degC") == max(cells)
        assert metric(values, "vivazuzoz_temperature_min_degrees", camera="0", region="frame") == min(cells)
    finally:
        serve.terminate()
        serve.wait(30)


def test_mqtts_checks_the_broker_against_the_given_ca(tmp_path):
    secured = Broker(tmp_path, tls=Broker.make_certificates(tmp_path))
    url = "mqtts://127.0.0.1:%d/tls" % secured.port
    # Before the broker is there the monitor keeps trying, says so, and
    # still stops on time. (A second-long run still there after 15 s hangs,
    # as it did when the network thread went on retrying instead of stopping.)
    early = Monitor(tmp_path, SCENE, ["--mqtt", url, "--mqtt-ca", secured.tls[0], "--seconds", "1"])
    assert early.wait(15) == 5, early.stderr()
    assert "cannot connect to the broker at %s: Connection refused" % url in early.stderr()
    secured.start()
    try:
        # A broker whose certificate another CA signed: refused, and why.
        (tmp_path / "other").mkdir()
        Broker.make_certificates(tmp_path / "other")
        wrong = Monitor(tmp_path, SCENE, ["--mqtt", url, "--mqtt-ca", "other/ca.crt", "--seconds", "2"])
        assert wrong.wait() == 5
        assert "TLS failed: certificate verify failed; trying again in 1 s" in wrong.stderr(), wrong.stderr()

        # The right CA, named relative to the folder the monitor was started in.
        sub = Subscriber(secured, tmp_path)
        monitor = Monitor(tmp_path, SCENE, ["--mqtt", url, "--mqtt-ca", "ca.crt", "--camera-id", "c"])
        assert json.loads(sub.wait_for("tls/c/frame/state"))["max"] > 0
        assert monitor.kill() == 0
        assert monitor.stderr() == ""  # quiet when all goes well
        sub.stop()
    finally:
        secured.stop()


def test_an_unreachable_broker_is_said_at_once_retried_doubling_and_ends_a_timed_run_with_5(tmp_path):
    for url, reason in [("mqtt://127.0.0.1:%d" % free_port(), "Connection refused"),
                        ("mqtt://nosuchhost.invalid", "cannot look up nosuchhost.invalid")]:
        monitor = Monitor(tmp_path, SCENE, ["--mqtt", url, "--seconds", "3.5"])
        assert monitor.wait() == 5, monitor.stderr()
        lines = monitor.stderr().splitlines()
        assert lines[0].startswith("vivazuzoz: cannot connect to the broker at ") and reason in lines[0], lines
        # Attempts at 0, 1 and 3 s: the waits announced double from 1 s.
        waits = attempt_waits(monitor.stderr())
        assert len(waits) >= 2 and waits == [1, 2, 4, 8][:len(waits)], lines
        assert len(lines) == len(waits) + 1 and "never connected to the broker" in lines[-1], lines
        assert reason in lines[-1]


def test_a_connection_is_announced_before_anything_else_and_its_first_states_go_once(tmp_path, broker):
    sub = Subscriber(broker, tmp_path).ready(broker)
    # The alarm is raised by the first frame; the next states are a minute away.
    monitor = Monitor(tmp_path, SCENE, ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--camera-id", "c",
                                        "--ha-discovery", "--alarm-below", "1000", "--interval", "60"])
    sub.wait_for("vivazuzoz/c/event")
    sub.wait_for("vivazuzoz/c/frame/state")
    topics = [m[2] for m in sub.messages() if m[2] != "probe"]
    announced = [i for i, t in enumerate(topics) if t.startswith("homeassistant/") or t == "vivazuzoz/c/availability"]
    data = [i for i, t in enumerate(topics) if i not in announced]
    assert len(announced) == 5 and max(announced) < min(data), topics  # 3 sensors, 1 binary sensor, availability
    assert topics.count("vivazuzoz/c/frame/state") == 1, topics
    assert monitor.kill() == 0


def test_serve_metrics_count_a_loss_that_came_before_the_first_scrape(tmp_path):
    port = free_port()
    err_path = tmp_path / "serve.err"
    with open(err_path, "w") as err:
        serve = start([VCAM] + SCENE + ["--unplug-after", "1", "--replug-after", "1", "--", TOOL, "serve",
                                        "--listen", "127.0.0.1:%d" % port], cwd=tmp_path,
                      stdout=subprocess.DEVNULL, stderr=err, env=dict(os.environ, XDG_STATE_HOME=str(tmp_path)))
    try:
        # Nothing scrapes until the camera has gone and come back.
        eventually(lambda: "the camera is back after" in err_path.read_text() or None, "the return on stderr")
        assert "vivazuzoz: camera 0: the camera was lost" in err_path.read_text()
        values = metric_values(scrape(port))
        assert metric(values, "vivazuzoz_camera_unplugs_total", camera="0") >= 1
        assert metric(values, "vivazuzoz_camera_resumes_total", camera="0") >= 1
        assert metric(values, "vivazuzoz_camera_away_seconds_total", camera="0") > 0
    finally:
        serve.terminate()
        serve.wait(30)


def test_shutter_corrections_are_mqtt_events_and_counted_in_metrics_and_states_hold_through_them(tmp_path, broker):
    # The camera corrects on its own every half second, showing a 15 C flat field.
    sub = Subscriber(broker, tmp_path)
    port = free_port()
    monitor = Monitor(tmp_path, SCENE + ["--drift", "0.5", "--auto-shutter", "30", "--time-scale", "60",
                                         "--shutter-look", "flat"],
                      ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--camera-id", "c", "--metrics",
                       "127.0.0.1:%d" % port, "--roi", BENCH, "--alarm-below", "20", "--interval", "0.1",
                       "--shutter-settle", "0.2"])
    shutters = eventually(lambda: (lambda e: e if len(e) >= 4 else None)(
        [json.loads(p) for p in sub.payloads("vivazuzoz/c/event")]), "four corrections")
    for e in shutters:
        assert e["event"] == "shutter-end" and e["camera"] == "1-1" and not e["commanded"], e
        assert 0.1 < e["shutter_seconds"] < 1.5 and 15 < e["fpa_temp"] < 33, e
    values = metric_values(scrape(port))
    assert metric(values, "vivazuzoz_shutter_corrections_total", camera="c") >= len(shutters)
    assert 0 <= metric(values, "vivazuzoz_shutter_last_correction_seconds", camera="c") < 5
    check = subprocess.run(["promtool", "check", "metrics"], input=scrape(port), capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    # The wall never read as the shutter's 15 C, and the alarm below 20 never went on.
    states = [json.loads(p) for p in sub.payloads("vivazuzoz/c/bench/state")]
    assert len(states) > 10 and all(s["min"] > 20 for s in states), states
    assert all(p == "OFF" for p in sub.payloads("vivazuzoz/c/bench/alarm/below"))
    assert monitor.kill() == 0
    assert monitor.stderr() == ""
    sub.stop()
