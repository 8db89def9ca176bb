'use strict';
window.accountLoaded = true;
