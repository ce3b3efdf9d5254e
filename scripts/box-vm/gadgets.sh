#!/bin/sh
# The box's USB devices, played by the guest's own kernel: three dummy host
# and device controller pairs (dummy_hcd), and on them configfs gadgets.
#   printer  04b8:0202 on dummy_udc.0: the kernel's printer function, so the
#            host side is a printer interface (class 7) that usblp binds to,
#            as on a box; what is printed is read from /dev/g_printer0.
#   drawer   1a86:7584 on dummy_udc.1: a FunctionFS function mounted on
#            /run/boxvm/ffs, played by drawer.py (which binds it).
#   other    0416:5011 on dummy_udc.2: a second printer function, made but
#            left unplugged; the walk plugs it in to show a device that the
#            catalogue lists and no udev rule gives to the daemon.
set -eu
modprobe dummy_hcd num=3
for m in libcomposite usb_f_printer usb_f_fs usblp; do modprobe "$m"; done
g=/sys/kernel/config/usb_gadget
[ -d "$g" ] || mount -t configfs none /sys/kernel/config

gadget() { # NAME VENDOR PRODUCT SERIAL
  d=$g/$1
  mkdir -p "$d"
  echo "$2" >"$d/idVendor"
  echo "$3" >"$d/idProduct"
  mkdir -p "$d/strings/0x409" "$d/configs/c.1"
  echo "kavlo box-vm" >"$d/strings/0x409/manufacturer"
  echo "$1" >"$d/strings/0x409/product"
  echo "$4" >"$d/strings/0x409/serialnumber"
}

gadget printer 0x04b8 0x0202 BOXVM0001
mkdir -p $g/printer/functions/printer.usb0
# One receive request of the gadget's buffer size (8 KiB) queued at a time:
# a job larger than that waits on the reader, so holding the reads holds a
# job in flight.
echo 1 >$g/printer/functions/printer.usb0/q_len
ln -sf $g/printer/functions/printer.usb0 $g/printer/configs/c.1/
echo dummy_udc.0 >$g/printer/UDC

gadget drawer 0x1a86 0x7584 BOXVM0002
mkdir -p $g/drawer/functions/ffs.drawer
ln -sf $g/drawer/functions/ffs.drawer $g/drawer/configs/c.1/
mkdir -p /run/boxvm/ffs
mountpoint -q /run/boxvm/ffs || mount -t functionfs drawer /run/boxvm/ffs

gadget other 0x0416 0x5011 BOXVM0003
mkdir -p $g/other/functions/printer.usb1
ln -sf $g/other/functions/printer.usb1 $g/other/configs/c.1/
