"""The subcommands of the larkspur command, one module each."""
