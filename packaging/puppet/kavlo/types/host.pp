# A host name or an address (an IPv6 one bare or in brackets) for the status
# page's probes.
type Kavlo::Host = Pattern[/\A[A-Za-z0-9._:\[\]-]+\z/]
