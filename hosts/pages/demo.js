// The demo page: what a web page does with Corvane Tessline in an NPAPI
// browser. Run by corvane_npapi_host.exe --adapter, which puts the simulated
// USB-CAN adapter on the bus and gives the page an `adapter` object to put
// frames on it and read what was sent.
//
// The host embeds the plug-in with these attributes once this script has
// run, sets `plugin` to its scriptable object and calls main().
var embedParams = { onload: "pluginLoaded" };

function show(value) {
    return typeof value === "string" ? '"' + value + '"' : String(value);
}

function call(name, args, shown) {
    try {
        var result = plugin[name].apply(plugin, args || []);
        console.log("page> " + name + "(" + (shown || "") + ") = " + show(result));
        return result;
    } catch (e) {
        console.log("page> " + name + "(" + (shown || "") + ") raised \"" + e.message + "\"");
    }
}

var loaded = false, finished = false;

// The plug-in calls this 250 ms after it is ready, with its scripting object.
function pluginLoaded(p) {
    console.log("page> onload: the plug-in is ready, version " + p.version);
    loaded = true;
    if (finished)
        done();
}

function main() {
    console.log("page> version = " + show(plugin.version));
    var framework = ["toString", "getAttribute", "setAttribute", "getLastException", "value", "valid", "version"];
    var methods = Object.getOwnPropertyNames(plugin).filter(function (n) { return framework.indexOf(n) < 0; });
    console.log("page> " + methods.length + " methods: " + methods.join(" "));

    call("getCanBaudRates");
    call("configCan", [{ baud: 500, readID: 0x123, writeID: 0x321 }], "{baud: 500, readID: 0x123, writeID: 0x321}");
    call("getConfig");

    call("writeCan", ["2,0,72,105", {
        done: function () {
            console.log("event> writeCan done(" + Array.prototype.join.call(arguments, ", ") + ")");
            console.log("bus> sent " + adapter.sentFrames());
            readReply();
        },
        error: function (message) {
            console.log("event> writeCan error(" + message + ")");
            readReply();
        }
    }, 1000], "\"2,0,72,105\", callback, 1000");
}

function readReply() {
    // A reply of 10 bytes in two frames, a frame of another node between them.
    adapter.queueFrame(0x80000123, "10,0,1,2,3,4,5,6");
    adapter.queueFrame(0x80000777, "9,9");
    adapter.queueFrame(0x80000123, "7,8,9,10");
    console.log("bus> queued a 12-byte message for id 0x123 in two frames, a foreign frame between them");
    call("readCan", [100, {
        done: function (data) {
            console.log("event> readCan done(" + show(data) + ")");
            finish();
        },
        error: function (message) {
            console.log("event> readCan error(" + show(message) + ")");
            finish();
        }
    }, 2000], "100, callback, 2000");
}

function finish() {
    call("getCanDevices");
    call("getDriverVersion", ["Corvane CAN Driver"], "\"Corvane CAN Driver\"");
    call("getDriverVersion", ["No Such Program"], "\"No Such Program\"");

    // A call the binding refuses: a script exception with its text.
    try {
        plugin.closeSocket(1, 2);
        console.log("page> closeSocket(1, 2) returned");
    } catch (e) {
        console.log("page> closeSocket(1, 2) threw: " + e.message);
    }
    console.log("page> getLastException() = " + show(plugin.getLastException()));
    sockets();
}

// The far ends the demo script started for the page: `services` has the
// ports of a TCP echo server and an HTTP server on 127.0.0.1, the name of
// the file the HTTP server has, and the COM port whose far end echoes (empty
// when none could be made).
function events(prefix, names, extra) {
    var callback = {};
    names.forEach(function (name) {
        callback[name] = function () {
            var args = Array.prototype.map.call(arguments, show);
            console.log("event> " + prefix + " " + name + "(" + args.join(", ") + ")");
            if (extra[name])
                extra[name].apply(null, arguments);
        };
    });
    return callback;
}

// Runs next() once, when the step ends or after ms with a note of what
// did not come.
function step(what, ms, next) {
    var over = false;
    var timer = function () {
        if (over)
            return;
        over = true;
        console.log("page> " + what + ": nothing more within " + ms + " ms");
        next();
    };
    setTimeout(timer, ms);
    return function () {
        if (over)
            return;
        over = true;
        next();
    };
}

function sockets() {
    console.log("page> -- sockets: a TCP echo server on 127.0.0.1:" + services.echo);
    var end = step("the socket", 5000, transfers);
    var open = "<".charCodeAt(0), close = ">".charCodeAt(0);
    var callback = events("socket", ["connected", "dataWritten", "dataRead", "connectionClosed", "error"], {
        connected: function (id) {
            call("writeStringSocket", [id, "noise<first message>between<second message>"],
                 id + ", \"noise<first message>between<second message>\"");
        },
        dataRead: function (id, text) {
            if (text.indexOf("second message") >= 0)
                call("closeSocket", [id], String(id));
        },
        connectionClosed: function () { end(); },
        error: function () { end(); }
    });
    call("openSocket", ["127.0.0.1", services.echo, callback, 0, open, close],
         "\"127.0.0.1\", " + services.echo + ", callback, 0 (text), '<', '>'");
}

function transfers() {
    var url = "http://127.0.0.1:" + services.http + "/" + services.file;
    console.log("page> -- file transfer: an HTTP server on 127.0.0.1:" + services.http);
    var end = step("the download", 5000, serial);
    var completed = false;
    var callback = events("download", ["downloadStarted", "downloadProgress", "downloadComplete", "downloadAbort",
                                       "error"], {
        downloadComplete: function () { completed = true; },
        error: function () { end(); }
    });
    // The content comes to the data callback once the download is complete.
    var data = function (id, content) {
        console.log("event> download data(" + id + ", " + show(content) + ")");
        end();
    };
    call("download", [url, callback, data, 0], show(url) + ", callback, data, 0 (text)");
}

function serial() {
    console.log("page> -- serial ports");
    call("getSerialPorts");
    call("openSerial", ["COM250,9600,no,one"], "\"COM250,9600,no,one\"");
    if (!services.com) {
        console.log("page> no pseudo-terminal port here; nothing more to show of serial ports");
        return end();
    }
    var config = services.com + ",115200,no,one";
    // Wine maps the port when it is opened, so it is not among the ports
    // the device map lists above.
    console.log("page> " + services.com + " is a pseudo-terminal whose far end sends back what it gets");
    if (call("openSerial", [config], show(config)) !== "Ok.")
        return end();
    var finish = step("the serial port", 5000, function () {
        call("closeSerial");
        end();
    });
    call("writeSerial", ["72,101,108,108,111", events("writeSerial", ["done", "error"], {
        done: function () {
            call("readSerial", [5, events("readSerial", ["done", "error"], {
                done: finish,
                error: finish
            }), 3000], "5, callback, 3000");
        },
        error: finish
    }), 1000], "\"72,101,108,108,111\", callback, 1000");
}

function end() {
    finished = true;
    if (loaded)
        done();
}
