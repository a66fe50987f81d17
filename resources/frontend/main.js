// The main page: tells the engine it is ready and lists what the engine pushes.
(function () {
  "use strict";
  var status = document.getElementById("status");
  var list = document.getElementById("events");

  function show(line) {
    var item = document.createElement("li");
    item.textContent = line;
    list.insertBefore(item, list.firstChild);
    while (list.childNodes.length > 50) list.removeChild(list.lastChild);
  }

  tarnvelle.on("*", function (data, event) {
    if (event === "nativeAudioFilesDropped" && data && data.files) {
      show("Dropped: " + data.files.map(function (f) { return f.name; }).join(", "));
    } else if (event !== "meterFrame" && event !== "transportState") {
      show(event);
    }
  });

  tarnvelle.call("app.frontendReady", {}).then(function () {
    status.textContent = "Connected.";
  }, function (error) {
    status.textContent = "The engine did not answer: " + error.message;
  });
})();
