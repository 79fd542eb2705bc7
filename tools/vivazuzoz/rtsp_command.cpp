// rtsp_command.cpp - `vivazuzoz rtsp`: every camera as an H.264 RTSP stream,
// on gst-rtsp-server with the plugin's elements registered statically.
//
// Each camera has a mount per colour map: /N in the default map, /N/MAP in
// map MAP. The media of a mount is shared by all its clients (one camera
// stream, one encoder) and stops when the last client leaves. A camera that
// is unplugged or stalls does not end the stream: the source waits for it
// (reconnect=true) and meanwhile repeats its last picture marked "CAMERA
// LOST" (keep-alive=true), so that clients stay connected and see the live
// picture again after the replug; the loss and the return are said on stderr.
#include "rtsp_command.h"

#include <vivaclient/camera.h>
#include <vivaclient/camera_session.h>
#include <vivaclient/colormaps.h>
#include <vivaclient/result_text.h>
#include "exit_status.h"
#include "listen_address.h"
#include "rtsp_server.h"
#include "rtsp_tls.h"
#include "service_notify.h"
#include "watches.h"

#include <elements.h>
#include <library_use.h>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <vector>

namespace vivatool {
using namespace vivaclient;

namespace {

constexpr uint16_t kDefaultPort = 8554;

// The source's properties for the shutter policy of the command line.
std::string ShutterProperties(const ShutterPolicy& policy)
{
    char text[160];
    std::snprintf(text, sizeof text, " shutter-every=%.3f shutter-on-drift=%.3f shutter-settle=%.3f",
                  std::chrono::duration<double>(policy.every).count(), policy.onDrift,
                  std::chrono::duration<double>(policy.settleTime).count());
    return text;
}

gboolean Beat(gpointer heartbeat)
{
    static_cast<Heartbeat*>(heartbeat)->Beat();
    return G_SOURCE_CONTINUE;
}

gboolean Quit(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

// The cameras that can be served. Returns kExitOk or the status of a
// failure it has reported.
int FindCameras(Context& ctx, std::vector<CameraInfo>& cameras)
{
    std::vector<CameraInfo> found;
    const Call search = SearchCameras(found);
    if (!search.ok())
        return FailCall(ctx, search);
    for (const CameraInfo& c : found)
        if (c.complete())
            cameras.push_back(c);
    if (cameras.empty())
        return Fail(ctx, "no camera found: plug a camera in (see 'vivazuzoz list') and try again");
    return kExitOk;
}

// What the command line asks for.
struct RtspOptions {
    std::string address = "127.0.0.1";
    uint16_t port = kDefaultPort;
    std::string password;       // --token; "": none
    TlsFiles tls;               // --tls-cert/--tls-key or --tls-self-signed; empty: plain RTSP
    std::string sourceOptions;  // the camera source's properties for the shutter policy
};

// Returns kExitOk or the status of a usage error it has reported.
int ParseRtspOptions(Context& ctx, const ParsedArgs& args, RtspOptions& options)
{
    ShutterPolicy shutter;
    if (const int status = ParseShutterPolicy(ctx, "rtsp", args, shutter))
        return status;
    options.sourceOptions = ShutterProperties(shutter);
    if (const int status = ListenOption(ctx, "rtsp", args, options.address, options.port))
        return status;
    if (const int status = TokenOption(ctx, "rtsp", args, options.password))
        return status;
    return TlsOption(ctx, "rtsp", args, options.address, options.tls);
}

// GStreamer with the plugin's elements and the ones the mounts need.
// Returns kExitOk or the status of a failure it has reported.
int StartGStreamer(Context& ctx)
{
    BoundAllocator();
    gst_init(nullptr, nullptr);
    if (!vivazuzoz_register_elements(nullptr))
        return Fail(ctx, "the GStreamer elements could not be registered");
    for (const char* needed : {"x264enc", "rtph264pay"}) {
        if (GstElementFactory* f = gst_element_factory_find(needed)) {
            gst_object_unref(f);
            continue;
        }
        return Fail(ctx, std::string("GStreamer's ") + needed + " element is missing: install gstreamer1.0-plugins-" +
                             (std::string(needed) == "x264enc" ? "ugly" : "good"));
    }
    return kExitOk;
}

// The server with a mount per camera and colour map (not listening yet).
GstRTSPServer* MakeServer(FILE* err, const RtspOptions& options, const std::vector<CameraInfo>& cameras)
{
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, options.address.c_str());
    gst_rtsp_server_set_service(server, std::to_string(options.port).c_str());
    if (!options.password.empty())
        RequirePassword(server, options.password);
    const bool tls = options.tls.enabled();
    const bool withAuth = !options.password.empty() || tls;
    OnClientConnected(server);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    const auto add = [&](int camera, const char* colormap, const std::string& mount) {
        gst_rtsp_mount_points_add_factory(mounts, mount.c_str(),
                                          MakeFactory(camera, colormap, withAuth, tls, err, mount,
                                                      options.sourceOptions));
    };
    for (const CameraInfo& c : cameras) {
        const std::string base = "/" + std::to_string(c.index);
        add(c.index, Colormaps().front().name, base);
        for (const ColormapInfo& map : Colormaps())
            add(c.index, map.name, base + "/" + map.name);
    }
    g_object_unref(mounts);
    return server;
}

// The listening socket, made here rather than by gst_rtsp_server_attach so
// that a port another program holds is told apart from other faults. Sets
// `source` to the attached source; returns kExitOk or the status of a
// failure it has reported.
int Listen(Context& ctx, GstRTSPServer* server, const RtspOptions& options, guint& source)
{
    GError* error = nullptr;
    GSource* listening = gst_rtsp_server_create_source(server, nullptr, &error);
    if (!listening) {
        const bool inUse = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
        Fail(ctx, "cannot listen on " + UrlHost(options.address, options.port) + ": " +
                      (error ? error->message : "unknown error") + "; " +
                      (inUse ? "another program listens on it: stop it or choose another port with --listen"
                             : "choose another address with --listen"));
        if (error)
            g_error_free(error);
        return inUse ? kExitAddressInUse : kExitFailure;
    }
    source = g_source_attach(listening, nullptr);
    g_source_unref(listening);
    if (!IsLoopback(options.address) && options.password.empty())
        std::fprintf(ctx.err,
                     "vivazuzoz: warning: listening on %s without --token: anyone who can reach it can "
                     "watch the cameras\n",
                     options.address.c_str());
    return kExitOk;
}

// Each camera's address; on a wildcard address one of the machine's own
// addresses, which other machines can use, then the others.
void PrintAddresses(FILE* out, const RtspOptions& options, const std::vector<CameraInfo>& cameras, uint16_t bound)
{
    const std::vector<std::string> hosts = ReachableHosts(options.address);
    // With --token, where the credentials go, the password masked.
    const std::string user = options.password.empty() ? "" : std::string(kRtspUser) + ":***@";
    const char* scheme = options.tls.enabled() ? "rtsps" : "rtsp";
    for (const CameraInfo& c : cameras)
        std::fprintf(out, "Camera %d (%s): %s://%s%s:%u/%d\n", c.index, c.name.c_str(), scheme, user.c_str(),
                     hosts.front().c_str(), static_cast<unsigned>(bound), c.index);
    for (size_t i = 1; i < hosts.size(); ++i)
        std::fprintf(out, "  also at %s://%s%s:%u/\n", scheme, user.c_str(), hosts[i].c_str(),
                     static_cast<unsigned>(bound));
    PrintTlsCertificate(out, options.tls);
    std::fflush(out);
}

// The main loop until SIGINT or SIGTERM, dropping stalled clients and
// telling systemd meanwhile that the server is ready and well.
void ServeUntilSignal(Context& ctx, GstRTSPServer* server, const std::string& readyText)
{
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const guint onInt = g_unix_signal_add(SIGINT, Quit, loop);
    const guint onTerm = g_unix_signal_add(SIGTERM, Quit, loop);
    Heartbeat serving;
    const guint onBeat = g_timeout_add(200, Beat, &serving);
    const guint onStall = WatchStalledClients(server, ctx.err);
    ServiceNotifier service(ctx.err);
    // The main loop turns, and every camera a client watches streams or is
    // being waited for.
    service.Ready(readyText, [&serving] { return std::min(serving.last(), CameraSession::OldestProgress()); });
    g_main_loop_run(loop);
    service.Stopping();
    for (const guint id : {onBeat, onStall, onInt, onTerm})
        g_source_remove(id);
    g_main_loop_unref(loop);
}
}  // namespace

CommandSyntax RtspSyntax()
{
    return {"rtsp",
            "Stream every camera as H.264 over RTSP, for players, recorders and video tools",
            "",
            {{"listen", 'l', "ADDR:PORT",
              "address and port to listen on (default 127.0.0.1:8554; port 0: any free port)"},
             {"token", 't', "TOKEN", "clients must give this password, with the user name vivazuzoz"},
             {"tls-cert", 0, "FILE", "serve RTSPS with this certificate (PEM; intermediate ones after it)"},
             {"tls-key", 0, "FILE", "the certificate's private key (PEM, without a passphrase)"},
             {"tls-self-signed", 0, nullptr, "serve RTSPS with the self-signed certificate of the state folder"},
             VIVAZUZOZ_SHUTTER_OPTIONS},
            0,
            0,
            "Serves each camera found at rtsp://HOST:PORT/N (N: the camera's index in 'vivazuzoz list'),\n"
            "false-coloured in the default colour map, and at rtsp://HOST:PORT/N/MAP in colour map MAP\n"
            "(" +
                ColormapNames() +
                "). The video is H.264 at the camera's size and frame rate, encoded\n"
                "for low latency. All clients of one address share one camera stream; a camera streams one\n"
                "colour map at a time. The stream starts with the first client and stops after the last.\n"
                "When a camera is unplugged or stops sending, its clients stay connected and see its last\n"
                "picture marked CAMERA LOST until it is back; the loss and the return are said on stderr.\n"
                "\n"
                "It listens on the loopback interface only unless --listen names another address; then use\n"
                "--token, and give the password in the address: rtsp://vivazuzoz:TOKEN@HOST:PORT/0.\n"
                "\n"
                "With --tls-cert and --tls-key, or --tls-self-signed (the certificate that 'serve' makes and\n"
                "keeps), it speaks RTSPS only: rtsps://HOST:PORT/N, the video interleaved in the TLS\n"
                "connection (TCP). The certificate's SHA-256 fingerprint is printed.\n"
                "\n"
                "Prints the address of each camera, then runs until Ctrl-C or SIGTERM, which close every client\n"
                "and camera and exit with 0; exits with 4 when another program listens on the port.\n"
                "Example: ffplay rtsp://127.0.0.1:8554/0\n"};
}

int RunRtsp(Context& ctx, const ParsedArgs& args)
{
    RtspOptions options;
    if (const int status = ParseRtspOptions(ctx, args, options))
        return status;
    if (const int status = StartGStreamer(ctx))
        return status;
    // Held while serving, so that the library stays initialised between clients.
    vivagst::LibraryUse library;
    std::vector<CameraInfo> cameras;
    if (const int status = FindCameras(ctx, cameras))
        return status;
    GstRTSPServer* server = MakeServer(ctx.err, options, cameras);
    if (options.tls.enabled()) {
        if (const std::string error = UseRtspTls(server, options.tls); !error.empty()) {
            g_object_unref(server);
            return Fail(ctx, error);
        }
    }
    guint source = 0;
    if (const int status = Listen(ctx, server, options, source)) {
        g_object_unref(server);
        return status;
    }
    const uint16_t bound = static_cast<uint16_t>(gst_rtsp_server_get_bound_port(server));
    PrintAddresses(ctx.out, options, cameras, bound);
    ServeUntilSignal(ctx, server,
                     "serving " + std::to_string(cameras.size()) + " camera(s) on port " + std::to_string(bound));
    CloseClients(server);
    g_source_remove(source);
    g_object_unref(server);
    return kExitOk;
}

}  // namespace vivatool
