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
    finished = true;
    if (loaded)
        done();
}
