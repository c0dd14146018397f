// Example page: the USB-CAN adapter. Configures the bus, writes a message
// and reads one, through the callback objects the plug-in calls back.
//
//   corvane_npapi_host.exe --adapter hosts/pages/can.js
function main() {
    console.log("bit rates: " + plugin.getCanBaudRates());
    console.log("interfaces: " + plugin.getCanInterfaces());
    if (typeof plugin.configCan !== "function") {
        console.log("no CAN driver library: the CAN methods are not there");
        return done();
    }
    plugin.configCan({ baud: 250, readID: 0x18, writeID: 0x81 });
    console.log("config: " + plugin.getConfig());
    console.log("devices: " + plugin.getCanDevices());
    plugin.writeCan("1,0,42", {
        done: function () {
            console.log("written");
            if (typeof adapter !== "undefined")
                adapter.queueFrame(0x80000018, "3,0,7,8,9");
            plugin.readCan(5, {
                done: function (data) { console.log("read: " + data); done(); },
                error: function (message) { console.log("read failed: " + message); done(); }
            }, 1000);
        },
        error: function (message) { console.log("write failed: " + message); done(); }
    }, 1000);
}
