# The status page's listen address, KAVLO_STATUS_ADDR: ":PORT" (every
# address), "HOST:PORT" or "[V6]:PORT".
type Kavlo::ListenAddress = Pattern[/\A(?:[A-Za-z0-9._-]*|\[[0-9A-Fa-f:.]+\]):[0-9]{1,5}\z/]
