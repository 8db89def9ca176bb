'use strict';
// Placeholder for the account page script.
