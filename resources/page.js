/* Velocanto page script (placeholder until the page script lands). */
(function () {
  'use strict';
  const platform = '__PLATFORM__';
  const version = '__VERSION__';
  void platform;
  void version;
})();
