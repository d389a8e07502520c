// The commands the page calls.
