// The plug-in's own translation unit; its entry points join it as they are built.
