# A USB device as the catalogue names it: vendor and product id, four
# lower-case hexadecimal digits each ("04b8:0e28").
type Kavlo::Vidpid = Pattern[/\A[0-9a-f]{4}:[0-9a-f]{4}\z/]
