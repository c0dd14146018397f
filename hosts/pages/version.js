// Example page: the version of an installed program, looked up by its
// display name in the uninstall registry.
//
//   corvane_npapi_host.exe --program "Corvane CAN Driver=2.4.1" hosts/pages/version.js
function main() {
    var names = ["Corvane CAN Driver", "No Such Program"];
    for (var i = 0; i < names.length; ++i)
        console.log(names[i] + ": " + JSON.stringify(plugin.getDriverVersion(names[i])));
    console.log("without a name: " + JSON.stringify(plugin.getDriverVersion()));
    done();
}
