/*
 * Answers USB transfers for a simulated device out of its in-memory model. A caller resolves an
 * address with find_endpoint and passes the result to handle_transfer, which serves standard
 * descriptor reads and the set-configuration request itself and hands other supported transfers to
 * an interface's handler under that handler's mutex. Descriptors are rebuilt from the current
 * fields at each request and cut to the length the host asked for; the class-specific bytes are
 * the exception, stored when with_interface runs. Answering a transfer leaves the model's own
 * fields unchanged.
 */
#include "usbip_sim/device.hpp"

#include <algorithm>

#include "strevalix/log.hpp"

namespace strevalix_host::usbip {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16le(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// UTF-8 text to UTF-16 code units; a malformed sequence becomes U+FFFD.
std::vector<std::uint16_t> utf16(std::string_view s) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            if (i + n <= s.size()) {
                // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths
                // 2, 3 and 4. For C3 A9 that leaves 3, and (3 << 6) | 0x29 gives U+00E9.
                cp = c & (0x7F >> n);
                for (std::size_t k = 1; k < n; ++k) {
                    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
                }
            } else {
                // A sequence cut off by the end of the text yields U+FFFD for this byte alone; the
                // bytes after it are then examined on their own.
                n = 1;
            }
        }
        i += n;
        if (cp >= 0x10000) {
            // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 here, which
            // splits into 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

// A host may ask for less than the whole descriptor, typically to learn its total length first. A
// larger request gets the full descriptor without padding.
Bytes cut(Bytes b, std::uint16_t length) {
    if (length < b.size()) b.resize(length);
    return b;
}

std::unexpected<Error> unsupported(const SetupPacket& setup) {
    return err(
        Error(fmt::format("unsupported control request {}", setup), ErrorKind::InvalidInput));
}

}  // namespace

UsbDevice::UsbDevice(std::uint32_t index) : device_number(index) {
    string_pool = {
        {1, "Default Configuration"}, {2, "Manufacturer"}, {3, "Product"}, {4, "Serial"}};
}

std::uint8_t UsbDevice::new_string(std::string text) {
    // Index 0 is never handed out: in a descriptor it means "no string", and string_descriptor
    // answers it with the language list. After the constructor's four entries the first new index
    // is 5.
    std::uint8_t index = 1;
    while (string_pool.contains(index) && index != 0xFF) ++index;
    string_pool[index] = std::move(text);
    return index;
}

UsbDevice& UsbDevice::with_interface(std::uint8_t cls, std::uint8_t subclass, std::uint8_t protocol,
                                     std::optional<std::string> name,
                                     std::vector<UsbEndpoint> endpoints, SharedHandler handler) {
    UsbInterface i;
    i.endpoints = std::move(endpoints);
    {
        // The handler may be in use on another thread, so the call is made under its mutex. The
        // pointer is dereferenced here and must not be null.
        std::lock_guard lock(handler->mutex);
        i.class_specific_descriptor = handler->handler->get_class_specific_descriptor();
    }
    i.handler = std::move(handler);
    i.interface_class = cls;
    i.interface_subclass = subclass;
    i.interface_protocol = protocol;
    i.string_index = name ? new_string(std::move(*name)) : 0;
    interfaces.push_back(std::move(i));
    return *this;
}

DeviceRecord UsbDevice::record() const {
    DeviceRecord r;
    r.path = path;
    r.bus_id = bus_id;
    r.bus_number = bus_number;
    r.device_number = device_number;
    r.speed = speed;
    r.vendor_id = vendor_id;
    r.product_id = product_id;
    r.version_major = device_version.major;
    r.version_minor = device_version.minor;
    r.device_class = device_class;
    r.device_subclass = device_subclass;
    r.device_protocol = device_protocol;
    r.configuration_value = configuration_value;
    r.num_configurations = num_configurations;
    r.num_interfaces = static_cast<std::uint8_t>(interfaces.size());
    return r;
}

ExportedDevice UsbDevice::exported() const {
    ExportedDevice d{record(), {}};
    for (const auto& i : interfaces) {
        d.interfaces.push_back({i.interface_class, i.interface_subclass, i.interface_protocol});
    }
    return d;
}

std::optional<EndpointRef> UsbDevice::find_endpoint(std::uint8_t address) const {
    // Endpoint 0 is tested first, so an interface endpoint can't take over its address.
    if (ep0_in.address == address) return EndpointRef{ep0_in, std::nullopt};
    if (ep0_out.address == address) return EndpointRef{ep0_out, std::nullopt};
    for (std::size_t n = 0; n < interfaces.size(); ++n) {
        for (const auto& ep : interfaces[n].endpoints) {
            if (ep.address == address) return EndpointRef{ep, n};
        }
    }
    return std::nullopt;
}

Bytes UsbDevice::device_descriptor() const {
    // Eight bytes here, four for the ids and six after them make the declared length of 0x12.
    // Versions go minor byte first because the field is a little-endian BCD number: 2.0 is sent as
    // 00 02.
    Bytes d{0x12,
            0x01,
            usb_version.minor,
            usb_version.major,
            device_class,
            device_subclass,
            device_protocol,
            static_cast<std::uint8_t>(ep0_in.max_packet_size)};
    put16le(d, vendor_id);
    put16le(d, product_id);
    d.insert(d.end(), {device_version.minor, device_version.major, string_manufacturer,
                       string_product, string_serial, num_configurations});
    return d;
}

Bytes UsbDevice::configuration_descriptor() const {
    // Bytes 2 and 3 hold the place of the total length, known only at the end. 0x80 declares a
    // bus-powered device and 0x32 a limit of 50 units of 2 mA, that is 100 mA.
    Bytes d{0x09,
            0x02,
            0,
            0,
            static_cast<std::uint8_t>(interfaces.size()),
            configuration_value,
            string_configuration,
            0x80,
            0x32};
    for (std::size_t n = 0; n < interfaces.size(); ++n) {
        const auto& i = interfaces[n];
        // The interface number is the list position, the same number to_interface later uses as
        // its index, so reordering the list changes what the host addresses.
        d.insert(d.end(), {0x09, 0x04, static_cast<std::uint8_t>(n), 0,
                           static_cast<std::uint8_t>(i.endpoints.size()), i.interface_class,
                           i.interface_subclass, i.interface_protocol, i.string_index});
        d.insert(d.end(), i.class_specific_descriptor.begin(), i.class_specific_descriptor.end());
        for (const auto& ep : i.endpoints) {
            d.insert(d.end(), {0x07, 0x05, ep.address, ep.attributes});
            put16le(d, ep.max_packet_size);
            d.push_back(ep.interval);
        }
    }
    // The total covers everything appended: one interface with 9 class-specific bytes and one
    // endpoint gives 9 + 9 + 9 + 7 = 34, stored as 22 00.
    const auto total = static_cast<std::uint16_t>(d.size());
    d[2] = static_cast<std::uint8_t>(total);
    d[3] = static_cast<std::uint8_t>(total >> 8);
    return d;
}

Result<Bytes> UsbDevice::string_descriptor(std::uint8_t index) const {
    // Index 0 lists the supported languages: a single entry, 0x0409 for US English.
    if (index == 0) return Bytes{0x04, 0x03, 0x09, 0x04};
    const auto it = string_pool.find(index);
    if (it == string_pool.end()) {
        return err(Error(fmt::format("Invalid string index: {}", index), ErrorKind::InvalidInput));
    }
    const auto units = utf16(it->second);
    // The length counts the two header bytes and two per UTF-16 unit, with no terminator:
    // "Product" gives 2 + 2 * 7 = 16.
    Bytes d{static_cast<std::uint8_t>(2 + 2 * units.size()), 0x03};
    for (auto u : units) put16le(d, u);
    return d;
}

Bytes UsbDevice::qualifier_descriptor() const {
    return {0x0A,
            0x06,
            usb_version.minor,
            usb_version.major,
            device_class,
            device_subclass,
            device_protocol,
            static_cast<std::uint8_t>(ep0_in.max_packet_size),
            num_configurations,
            0};
}

Result<Bytes> UsbDevice::get_descriptor(const SetupPacket& setup) const {
    // The high byte of the value selects the descriptor type and the low byte the index; 0x0302
    // asks for string 2. The index matters for strings only, as there is one configuration.
    switch (setup.value >> 8) {
        case 1:
            SX_DEBUG(kDeviceTarget, "Get device descriptor");
            return cut(device_descriptor(), setup.length);
        case 2:
            SX_DEBUG(kDeviceTarget, "Get configuration descriptor");
            return cut(configuration_descriptor(), setup.length);
        case 3: {
            SX_DEBUG(kDeviceTarget, "Get string descriptor");
            auto s = string_descriptor(static_cast<std::uint8_t>(setup.value));
            if (!s) return err(std::move(s.error()));
            return cut(std::move(*s), setup.length);
        }
        case 6:
            SX_DEBUG(kDeviceTarget, "Get device qualifier descriptor");
            return cut(qualifier_descriptor(), setup.length);
        case 15:
            SX_DEBUG(kDeviceTarget, "Get BOS descriptor");
            // A BOS header alone: total length 5 and no device capabilities.
            return cut(Bytes{0x05, 0x0F, 0x05, 0x00, 0x00}, setup.length);
        default:
            SX_WARN(kDeviceTarget, fmt::format("unknown desc type: {}", setup));
            // An unknown type is answered with an empty success, whereas an unknown string index
            // is an error.
            return Bytes{};
    }
}

Result<Bytes> UsbDevice::to_interface(const EndpointRef& target, std::size_t interface,
                                      std::uint32_t transfer_buffer_length,
                                      const SetupPacket& setup,
                                      std::span<const std::uint8_t> out) const {
    // For control transfers the number comes from the host's request, so it is checked before it
    // is used as an index.
    if (interface >= interfaces.size()) {
        return err(
            Error(fmt::format("no interface {} (the device has {})", interface, interfaces.size()),
                  ErrorKind::InvalidInput));
    }
    const auto& i = interfaces[interface];
    // Held until the handler returns, so a handler never runs two transfers at once, and a user
    // thread that keeps the mutex delays the reply.
    std::lock_guard lock(i.handler->mutex);
    try {
        return i.handler->handler->handle_urb(i, target.endpoint, transfer_buffer_length, setup,
                                              out);
    } catch (const std::exception& e) {
        return err(fmt::format("interface {} handler failed: {}", interface, e.what()));
    }
}

Result<Bytes> UsbDevice::handle_transfer(const EndpointRef& target,
                                         std::uint32_t transfer_buffer_length,
                                         const SetupPacket& setup,
                                         std::span<const std::uint8_t> out) const {
    const auto& ep = target.endpoint;
    // Checked before the cast below, so the enum only ever holds one of its four values.
    if (ep.attributes > 3) {
        return err(Error(fmt::format("unsupported transfer type {}", ep.attributes),
                         ErrorKind::InvalidInput));
    }
    if (static_cast<TransferType>(ep.attributes) != TransferType::Control) {
        if (!target.interface) return err("no interface owns the endpoint");
        return to_interface(target, *target.interface, transfer_buffer_length, setup, out);
    }
    if (ep.is_in()) {
        SX_DEBUG(kDeviceTarget, fmt::format("Control IN setup={}", setup));
        // Only requests addressed to the device match. A HID report descriptor is read with
        // request type 0x81 and goes on to the interface's handler below.
        if (setup.request_type == 0x80 && setup.request == 6) return get_descriptor(setup);
    } else {
        SX_DEBUG(kDeviceTarget, fmt::format("Control OUT setup={}", setup));
        if (setup.request_type == 0x00 && setup.request == 9) {
            if (setup.length == 0) return Bytes{};
            return Bytes{configuration_value};
        }
    }
    // Recipient 1 is an interface, whose number is in the low byte of the index. The target still
    // names endpoint 0, so the handler sees that endpoint and not one of its own.
    if (setup.recipient() == 1) {
        return to_interface(target, setup.index & 0xFF, transfer_buffer_length, setup, out);
    }
    return unsupported(setup);
}

}  // namespace strevalix_host::usbip
